// Unusable input: names the file (or option) and what is wrong with it.
#ifndef ETHCFG_INPUT_ERROR_H
#define ETHCFG_INPUT_ERROR_H

#include <stdexcept>
#include <string>

namespace ethcfg {

class InputError : public std::runtime_error {
public:
    InputError(const std::string &where, const std::string &what) : std::runtime_error(where + ": " + what) {}
};

} // namespace ethcfg

#endif
