// The command line of the network-server stand-in and its credentials file.
#pragma once

#include <string>

#include "command_line.h"
#include "digest_auth.h"

/// Everything the command line sets, and the credentials read for it.
struct SimOptions {
    std::string bind = "127.0.0.1";
    int port = 0;  ///< 0: the system picks a free port
    std::string credentials_path;
    DigestAlgorithm algorithm = DigestAlgorithm::md5;
    long capacity = -1;  ///< devices per table; -1 unlimited
    int fixed_status = 0;
    bool no_challenge = false;
    int delay_ms = 0;
    bool close_without_answer = false;
    std::string realm = "gateway";
    std::string user;
    std::string password;
};

/// The outcome of parse_sim_options.
using ParsedSimOptions = ParsedCommandLine<SimOptions>;

/// Reads the command line with getopt_long ("--port 0" and "--port=0" alike).
/// The first of --help, --version and a wrong word decides, in the order they
/// stand; no operand is taken, and --credentials is required.
ParsedSimOptions parse_sim_options(int argc, char** argv);

/// Reads the user name (line 1) and password (line 2), each exactly as
/// written, from options.credentials_path ("-": standard input) into
/// `options`. Returns ""; else why they cannot be read.
std::string read_sim_credentials(SimOptions& options);

/// The help: the usage line, then what each option does.
const char* sim_help_text();
