// What a daemon writer gives back: the text, or the reason it refused.
#ifndef PORTACCESS_WRITER_RESULT_H
#define PORTACCESS_WRITER_RESULT_H

#include <optional>
#include <string>
#include <string_view>

#include "value_check.h"

namespace kvdlinux::portaccess {

struct WriterResult {
    std::string text;
    std::optional<std::string_view> refused; // set: text is empty and must not be used
    std::string field;                       // the setting that was refused, for the error line

    static WriterResult ok(std::string t) { return {std::move(t), std::nullopt, {}}; }
    static WriterResult refuse(std::string_view why, std::string what) { return {{}, why, std::move(what)}; }
    static WriterResult refuse(const Refusal &why, std::string what)
    {
        return refuse(why.text, std::move(what));
    }
    explicit operator bool() const { return !refused; }
};

} // namespace kvdlinux::portaccess

#endif
