/*
 * Copies the program and words into owned strings, then points argv at them once no further growth
 * can move them.
 */
#include "command_words.h"

CommandWords::CommandWords(const std::string& program, const std::vector<std::string>& words) {
    words_.reserve(words.size() + 1);
    words_.push_back(program);
    words_.insert(words_.end(), words.begin(), words.end());
    pointers_.reserve(words_.size() + 1);
    for (std::string& word : words_) {
        pointers_.push_back(word.data());
    }
    pointers_.push_back(nullptr);
}
