// morvik_embed OUT_CPP DIR: compresses every file under DIR with brotli (quality 11) and writes
// a C++ source defining morvik_ui::assets(), keyed "/" + the file's path relative to DIR.
// The output depends only on the files' names and bytes, and is rewritten only when it
// changes, so an unchanged interface does not recompile anything.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace {

std::string mime_type(const fs::path& p) {
    static const std::map<std::string, std::string> k_types = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
    };
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    auto it = k_types.find(ext);
    return it == k_types.end() ? "application/octet-stream" : it->second;
}

bool read_file(const fs::path& p, std::string& out) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool compress(const std::string& in, bool text, std::vector<std::uint8_t>& out) {
    out.resize(BrotliEncoderMaxCompressedSize(in.size()) + 64);
    std::size_t size = out.size();
    const int ok = BrotliEncoderCompress(
        BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
        in.size(), reinterpret_cast<const std::uint8_t*>(in.data()), &size, out.data());
    out.resize(size);
    return ok == BROTLI_TRUE;
}

std::string cpp_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            out += fmt::format("\\x{:02x}\"\"", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: morvik_embed OUT_CPP DIR\n");
        return 2;
    }
    const fs::path out_path = argv[1];
    const fs::path root = argv[2];
    std::error_code ec;
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file()) files.push_back(it->path());
    }
    if (ec) {
        std::fprintf(stderr, "morvik_embed: cannot list %s: %s\n", root.c_str(),
                     ec.message().c_str());
        return 1;
    }
    std::vector<std::pair<std::string, fs::path>> keyed;
    for (const auto& f : files)
        keyed.emplace_back("/" + f.lexically_relative(root).generic_string(), f);
    std::sort(keyed.begin(), keyed.end());
    if (std::none_of(keyed.begin(), keyed.end(),
                     [](const auto& k) { return k.first == "/index.html"; })) {
        std::fprintf(stderr, "morvik_embed: %s has no index.html\n", root.c_str());
        return 1;
    }

    std::string data;
    std::string table;
    for (std::size_t i = 0; i < keyed.size(); ++i) {
        const auto& [key, path] = keyed[i];
        std::string bytes;
        std::vector<std::uint8_t> packed;
        const std::string mime = mime_type(path);
        const bool text =
            mime.starts_with("text/") || mime == "application/json" || mime == "image/svg+xml";
        if (!read_file(path, bytes) || !compress(bytes, text, packed)) {
            std::fprintf(stderr, "morvik_embed: cannot pack %s\n", path.c_str());
            return 1;
        }
        data += fmt::format("// {} ({} bytes)\nconst std::uint8_t k_file_{}[] = {{", key,
                            bytes.size(), i);
        for (std::size_t b = 0; b < packed.size(); ++b) {
            data += b % 20 == 0 ? "\n    " : " ";
            data += fmt::format("0x{:02x},", packed[b]);
        }
        data += "\n};\n";
        table += fmt::format(
            "        {{{}, framework::Asset{{{}, {{k_file_{}, sizeof k_file_{}}}, {}}}}},\n",
            cpp_string(key), cpp_string(mime), i, i, bytes.size());
    }

    const std::string source =
        fmt::format("// Generated by morvik_embed from the built interface files; do not edit.\n"
                    "#include \"morvik_ui/assets.hpp\"\n\n"
                    "namespace {{\n\n{}\n}} // namespace\n\n"
                    "namespace morvik_ui {{\n\n"
                    "std::map<std::string, framework::Asset> assets() {{\n"
                    "    return {{\n{}    }};\n"
                    "}}\n\n"
                    "}} // namespace morvik_ui\n",
                    data, table);

    std::string existing;
    if (read_file(out_path, existing) && existing == source) return 0;
    const fs::path tmp = out_path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << source;
        if (!out.flush()) {
            std::fprintf(stderr, "morvik_embed: cannot write %s\n", tmp.c_str());
            return 1;
        }
    }
    fs::rename(tmp, out_path, ec);
    if (ec) {
        std::fprintf(stderr, "morvik_embed: cannot write %s: %s\n", out_path.c_str(),
                     ec.message().c_str());
        return 1;
    }
    return 0;
}
