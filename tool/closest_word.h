// The "did you mean" of a mistyped word: a subcommand, an option, a key of
// an input file.
#ifndef ETHCFG_CLOSEST_WORD_H
#define ETHCFG_CLOSEST_WORD_H

#include <string>
#include <vector>

namespace ethcfg {

// The candidate closest to word (by edit distance, a prefix counting as
// close), or "" when none is close enough to be a likely typo.
std::string closest(const std::string &word, const std::vector<std::string> &candidates);

} // namespace ethcfg

#endif
