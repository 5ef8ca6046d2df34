// The command-line shape that every program of the tree shares: a pure parser
// (getopt_long) that returns what the command line asks for, the options or
// what is wrong, and the printing of help, version and usage errors in main,
// in GNU wording.
#pragma once

#include <getopt.h>

#include <optional>
#include <string>
#include <string_view>

/// What a command line asks for.
enum class CommandAction {
    run,              ///< do the program's work with the options parsed
    help,             ///< -h, --help: the help on standard output, exit 0
    version,          ///< -V, --version: the version on standard output, exit 0
    usage_error,      ///< a wrong option, value or operand; `error` says which
    missing_operand,  ///< an operand the program needs is missing; `error` says which
};

/// A parser's answer: `options` for a run, `error` for a usage error or a
/// missing operand (without the program's name).
template <typename Options>
struct ParsedCommandLine {
    CommandAction action = CommandAction::usage_error;
    Options options{};
    std::string error{};
};

/// A refusal of `action` (usage_error or missing_operand) saying `error`.
template <typename Options>
ParsedCommandLine<Options> refused_command_line(const std::string& error,
                                                CommandAction action = CommandAction::usage_error) {
    ParsedCommandLine<Options> parsed;
    parsed.action = action;
    parsed.error = error;
    return parsed;
}

/// The option as the user wrote it, for messages: "--name" of the entry of
/// `long_options` (ended by a zero entry) whose value is `code`, else "-c".
std::string option_name(int code, const option* long_options);

/// What getopt_long refused when it returned '?', in GNU wording, read from
/// getopt's state (optopt, optind) right after that call:
/// "unrecognized option '--x'" for an unknown long option or a value given
/// to one that takes none (the word as written), "invalid option -- 'x'" for
/// an unknown letter (named alone: it may sit inside a word such as "-nx").
/// `short_options` is the string given to getopt_long; every long option
/// without a letter there has a code of 256 or more.
std::string refused_option(char* const* argv, const char* short_options);

/// Scans the options of `argv` with getopt_long (which may reorder `argv`:
/// operands may stand before options, and "--" ends them), from the start
/// also when called again. 'h' asks for the help and 'V' for the version in
/// every program, and the first of them or of a wrong word decides, in the
/// order they stand; an option without its value is "--x needs a value"
/// (`short_options` begins with ':'). Every other code goes with its value
/// (optarg, or nullptr) to `take(code, value, options)`, which returns "" or
/// what is wrong. A scan that reaches the end is a run, with the operands
/// from optind on left to the caller.
template <typename Options, typename Take>
ParsedCommandLine<Options> scan_options(int argc, char** argv, const char* short_options,
                                        const option* long_options, Take&& take) {
    ParsedCommandLine<Options> parsed;
    opterr = 0;
    optind = 0;
    int code = 0;
    while ((code = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
        switch (code) {
            case 'h':
                parsed.action = CommandAction::help;
                return parsed;
            case 'V':
                parsed.action = CommandAction::version;
                return parsed;
            case ':':
                return refused_command_line<Options>(option_name(optopt, long_options) +
                                                     " needs a value");
            case '?':
                return refused_command_line<Options>(refused_option(argv, short_options));
            default:
                if (const std::string error = take(code, optarg, parsed.options); !error.empty()) {
                    return refused_command_line<Options>(error);
                }
        }
    }
    parsed.action = CommandAction::run;
    return parsed;
}

/// What a program prints for a command line that asks for no run, and the
/// exit statuses it ends with then.
struct CommandLineAnswers {
    std::string_view help;           ///< the help, whole lines
    const char* version = "";        ///< printed as "PROG VERSION"
    int usage_error_status = 2;      ///< after a usage error
    int missing_operand_status = 2;  ///< after a missing operand
};

/// Prints the help (standard output), the version (standard output), or a
/// usage error or missing operand as "PROG: error" and then "Try 'PROG
/// --help' for more information." (standard error), as `action` asks, and
/// returns the exit status to end with. Help or version that cannot be
/// written end with 1, after "PROG: write error: REASON". No value, and
/// nothing printed, for a run.
std::optional<int> answer_command_line(CommandAction action, const std::string& error,
                                       const CommandLineAnswers& answers);
