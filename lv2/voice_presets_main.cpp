// vx_voice_presets BASE_PATCH PRESET_FOLDER: writes VX Voice's patch with its controls' defaults applied over
// BASE_PATCH (vx_voice.json), and every preset file of PRESET_FOLDER anew from its "_label" and "_controls"
// ({SYMBOL: port value}; a control not named keeps its default): the voice patch with those controls applied,
// exactly as the instrument sets them. `make voice-presets` runs it; the Turtle generator makes the LV2 presets
// from the same files.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "voice_plugin.h"

namespace {

using nlohmann::json;

json read(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error(path.string() + ": cannot read");
    return json::parse(in);
}

void write(const std::filesystem::path& path, const json& patch) {
    std::ofstream out(path);
    out << patch.dump(1) << "\n";
    if (!out) throw std::runtime_error(path.string() + ": cannot write");
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: vx_voice_presets BASE_PATCH PRESET_FOLDER\n";
        return 2;
    }
    try {
        json base = read(argv[1]);
        vx::lv2::applyControls(base, nullptr);
        write(argv[1], base);
        std::vector<std::filesystem::path> files;
        for (const auto& file : std::filesystem::directory_iterator(argv[2]))
            if (file.path().extension() == ".json") files.push_back(file.path());
        for (const auto& file : files) {
            const json preset = read(file);
            const json& controls = preset.at("_controls");
            std::vector<double> values(vx::lv2::kVoicePortCount, NAN);
            for (const auto& [symbol, value] : controls.items()) {
                std::size_t p = 0;
                while (p < vx::lv2::kVoicePortCount && symbol != vx::lv2::kVoicePorts[p].symbol) ++p;
                if (p == vx::lv2::kVoicePortCount) throw std::runtime_error(file.string() + ": no control \"" + symbol + "\"");
                values[p] = static_cast<float>(value.get<double>()); // as the port holds it
            }
            json patch = base;
            patch.erase("_note");
            patch["_label"] = preset.at("_label");
            patch["_controls"] = controls;
            vx::lv2::applyControls(patch, values.data());
            write(file, patch);
        }
    } catch (const std::exception& e) {
        std::cerr << "vx_voice_presets: " << e.what() << "\n";
        return 6;
    }
    return 0;
}
