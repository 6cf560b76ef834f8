#pragma once

// Real minisign key pairs and signatures for tests, made by the minisign program in a scratch folder.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <sodium.h>

#include "Command.h"

namespace tovrek::testing {

inline std::string read_text(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

inline void write_bytes(std::filesystem::path const& path, void const* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<char const*>(data), static_cast<std::streamsize>(size));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

inline std::string base64(std::string const& text)
{
    std::string encoded(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<unsigned char const*>(text.data()), text.size(),
        sodium_base64_VARIANT_ORIGINAL);
    encoded.pop_back(); // the terminating NUL
    return encoded;
}

class MinisignKeyPair {
public:
    enum class Format { Prehashed, Legacy };

    // Makes a password-less key pair in the folder, under the given name.
    MinisignKeyPair(std::filesystem::path folder, std::string const& name)
        : m_folder(std::move(folder))
        , m_public(m_folder / (name + ".pub"))
        , m_secret(m_folder / (name + ".key"))
    {
        if (run_command({ "minisign", "-G", "-W", "-f", "-p", m_public.string(), "-s", m_secret.string() }) != 0)
            throw std::runtime_error("minisign could not make a key pair");
    }

    std::filesystem::path const& public_key_file() const { return m_public; }
    std::filesystem::path const& secret_key_file() const { return m_secret; }

    // The public-key file's text in base64, as the configuration carries it.
    std::string public_key_base64() const { return base64(read_text(m_public)); }

    // Signs the file and returns the signature file's text.
    std::string sign(std::filesystem::path const& file, std::string const& trusted_comment = "tovrek test release",
        Format format = Format::Prehashed) const
    {
        auto signature = m_folder / (file.filename().string() + ".minisig");
        std::vector<std::string> arguments { "minisign", "-S", "-s", m_secret.string(), "-m", file.string(), "-x",
            signature.string(), "-t", trusted_comment };
        if (format == Format::Legacy)
            arguments.push_back("-l");
        if (run_command(arguments) != 0)
            throw std::runtime_error("minisign could not sign " + file.string());
        return read_text(signature);
    }

private:
    std::filesystem::path m_folder;
    std::filesystem::path m_public;
    std::filesystem::path m_secret;
};

}
