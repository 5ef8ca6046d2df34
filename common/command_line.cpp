#include "command_line.h"

#include <cerrno>
#include <cstring>

#include "messages.h"

std::string option_name(int code, const option* long_options) {
    for (const option* o = long_options; o->name != nullptr; ++o) {
        if (o->val == code && o->flag == nullptr) {
            return std::string("--") + o->name;
        }
    }
    return std::string("-") + static_cast<char>(code);
}

std::string refused_option(char* const* argv, const char* short_options) {
    // An unknown long option leaves optopt at 0, and one given a value it does
    // not take leaves that option's code (a letter of ours, or 256 and above);
    // either way optind is past the word. An unknown letter is in optopt.
    const bool letter = optopt > 0 && optopt < 256 && std::strchr(short_options, optopt) == nullptr;
    if (letter) {
        return std::string("invalid option -- '") + static_cast<char>(optopt) + "'";
    }
    return std::string("unrecognized option '") + (optind > 0 ? argv[optind - 1] : "") + "'";
}

std::optional<int> answer_command_line(CommandAction action, const std::string& error,
                                       const CommandLineAnswers& answers) {
    switch (action) {
        case CommandAction::run:
            return std::nullopt;
        case CommandAction::help:
        case CommandAction::version: {
            const std::string text =
                action == CommandAction::help
                    ? std::string(answers.help)
                    : std::string(program_name()) + " " + answers.version + "\n";
            if (!print_text(TextStream::out, text)) {
                errorf("write error: %s", std::strerror(errno));
                return 1;
            }
            return 0;
        }
        case CommandAction::usage_error:
        case CommandAction::missing_operand:
            break;
    }
    errorf("%s", error.c_str());
    print_text(TextStream::err,
               std::string("Try '") + program_name() + " --help' for more information.\n");
    return action == CommandAction::usage_error ? answers.usage_error_status
                                                : answers.missing_operand_status;
}
