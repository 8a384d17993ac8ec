// ethcfg's help texts per subcommand, and the "did you mean" for a
// mistyped subcommand or option.
#ifndef ETHCFG_CLI_HELP_H
#define ETHCFG_CLI_HELP_H

#include <string>
#include <vector>

namespace ethcfg {

// The footer of `ethcfg --help`: what each subcommand is for and where its
// details are.
std::string main_footer();
// The footer of each subcommand's --help: the files it reads and its exit
// statuses; apply also the fault syntax and --write-platform.
std::string apply_footer();
std::string plan_footer();
std::string validate_footer();
std::string status_footer();
std::string down_footer();
std::string lock_footer();

// The candidate closest to word (by edit distance, a prefix counting as
// close), or "" when none is close enough to be a likely typo.
std::string closest(const std::string &word, const std::vector<std::string> &candidates);

} // namespace ethcfg

#endif
