#include "closest_word.h"

#include <algorithm>

namespace ethcfg {

std::string closest(const std::string &word, const std::vector<std::string> &candidates)
{
    const auto distance = [](const std::string &a, const std::string &b) {
        std::vector<std::size_t> row(b.size() + 1);
        for (std::size_t j = 0; j <= b.size(); ++j)
            row[j] = j;
        for (std::size_t i = 1; i <= a.size(); ++i) {
            std::size_t diag = row[0];
            row[0] = i;
            for (std::size_t j = 1; j <= b.size(); ++j) {
                const std::size_t up = row[j];
                row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
                diag = up;
            }
        }
        return row[b.size()];
    };
    std::string best;
    std::size_t best_distance = 0;
    for (const auto &c : candidates) {
        // A word of 3 or more that starts a candidate is an abbreviation.
        const std::size_t d = word.size() >= 3 && c.rfind(word, 0) == 0 ? 1 : distance(word, c);
        if (best.empty() || d < best_distance) {
            best = c;
            best_distance = d;
        }
    }
    // Up to a third of the word wrong, at least one edit allowed.
    return !best.empty() && best_distance <= std::max<std::size_t>(1, word.size() / 3) ? best : "";
}

} // namespace ethcfg
