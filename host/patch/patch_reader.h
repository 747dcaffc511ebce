// The reader of a patch file's JSON: a failure names the file and the place in it. Shared by the parser of the
// patch (patch_parser.cpp) and of its "midi" section (midi_section_parser.cpp). Private to the host library.
#pragma once

#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

#include "host_error.h"
#include "patch/patch.h"

namespace vx::host::detail {

using nlohmann::json;

class Reader {
public:
    explicit Reader(std::string fileName) : file_(std::move(fileName)) {}

    [[noreturn]] void fail(const std::string& where, const std::string& what) const {
        throw HostError(ErrorKind::PatchContent, file_ + ": " + (where.empty() ? "" : where + ": ") + what);
    }

    // Every key of `object` must be one of `known`, or start with "_" (a comment).
    void checkKeys(const json& object, const std::string& where, std::initializer_list<const char*> known) const {
        for (const auto& [key, value] : object.items()) {
            if (!key.empty() && key[0] == '_') continue;
            bool found = false;
            for (const char* k : known) found = found || key == k;
            if (found) continue;
            std::string list;
            for (const char* k : known) list += std::string(list.empty() ? "" : ", ") + "\"" + k + "\"";
            fail(where, "unknown key \"" + key + "\" (expected " + list + ")");
        }
    }

    const json& require(const json& object, const char* key, const std::string& where) const {
        auto found = object.find(key);
        if (found == object.end()) fail(where, std::string("missing \"") + key + "\"");
        return *found;
    }

    std::string string(const json& value, const std::string& where) const {
        if (!value.is_string()) fail(where, "expected a string, found " + describe(value));
        return value.get<std::string>();
    }

    static std::string describe(const json& value) {
        std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
        if (text.size() > 40) text = text.substr(0, 37) + "...";
        return std::string(value.type_name()) + " " + text;
    }

    // A value a pin may hold, as the binding reads it against the pin (numbers, texts and the rest apart).
    static SettingValue settingValue(const json& value) {
        if (value.is_number()) return SettingNumber{value.get<double>(), value.is_number_integer(), value.dump()};
        if (value.is_string()) return SettingText{value.get<std::string>(), value.dump()};
        return SettingOther{value.dump()};
    }

    PinRef pinRef(const json& value, const std::string& where) const {
        const std::string text = string(value, where);
        const auto colon = text.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
            fail(where, "\"" + text + "\" is not a pin reference \"MODULE_ID:PIN NAME\"");
        return {text.substr(0, colon), text.substr(colon + 1), where};
    }

private:
    std::string file_;
};

inline std::string quoted(const std::string& key) { return "\"" + key + "\""; }

// The "midi" section, read into its record (checked against the modules later, by the binding).
MidiSpec parseMidi(const Reader& reader, const json& midi);

} // namespace vx::host::detail
