// Argument vectors made of words, for calling a command-line parser as main
// would.
#pragma once

#include <string>
#include <vector>

/// `program` and then `words` as argc and argv (ended by nullptr); the words
/// stay owned here, so a parser may reorder argv as getopt does.
class CommandWords {
public:
    CommandWords(const std::string& program, const std::vector<std::string>& words);
    CommandWords(const CommandWords&) = delete;
    CommandWords& operator=(const CommandWords&) = delete;

    [[nodiscard]] int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};
