// The command line of the network-server stand-in and its credentials file.
#pragma once

#include <string>

#include "digest_auth.h"

/// Everything the command line sets, and the credentials read for it.
struct Options {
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
    std::string tls_cert_path;  ///< with tls_key_path: serve HTTPS with this PEM certificate
    std::string tls_key_path;   ///< the PEM private key of tls_cert_path
    std::string user;
    std::string password;
};

/// What the command line asks for.
enum class ArgumentsOutcome {
    run,      ///< serve with the options read
    help,     ///< print the help and stop (--help)
    refused,  ///< the command line is wrong; a message says why
};

/// Reads the command line into `options`.
ArgumentsOutcome parse_arguments(int argc, char** argv, Options& options);

/// Reads the user name (line 1) and password (line 2), each exactly as
/// written, from options.credentials_path ("-": standard input); false (with
/// a message) when they cannot be read.
bool read_credentials(Options& options);

/// Prints the one-line usage as a message on standard error.
void usage();

/// Prints the usage and what each option does on standard output.
void print_help();
