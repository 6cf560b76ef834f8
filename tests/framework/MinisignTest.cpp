/*
 * Checks that a minisign signature and its trusted comment are accepted when the matching key made
 * them and refused otherwise. The fixture gives every test a fresh scratch folder, a key pair and
 * one data file. The tests sign that file, then hand MinisignKey the base64 of the whole signature
 * file. Refusal cases come from a good signature with one line exchanged, from another key's
 * signature or from changed data, and a part of the error text shows which check refused them.
 */
#include <gtest/gtest.h>

#include <random>

#include "MinisignTool.h"
#include "ScratchDir.h"
#include "framework/updater/release/Minisign.h"

namespace fixtures = tovrek::testing;
using fixtures::MinisignKeyPair;
using tovrek::framework::MinisignKey;

namespace {

class MinisignTest : public ::testing::Test {
protected:
    MinisignTest()
        : m_keys(m_scratch.path(), "release")
    {
        // The fixed seed gives the same 100,000 bytes in every run, and the cast keeps the low
        // eight bits of each number drawn.
        m_data.resize(100'000);
        std::mt19937 random(7);
        for (auto& byte : m_data)
            byte = static_cast<std::uint8_t>(random());
        // sign() is given this file and verify() the vector, so the two must hold the same bytes.
        m_file = m_scratch / "release.tar.gz";
        fixtures::write_bytes(m_file, m_data.data(), m_data.size());
    }

    // Dereferenced without a check, so it relies on the fixture's own public key being readable;
    // ReadsOnlyWellFormedPublicKeys tests that result before using it.
    MinisignKey key() const { return *MinisignKey::from_file_base64(m_keys.public_key_base64()); }

    // Must stay declared before m_keys, which is built from this folder's path: members are
    // initialised in the order of declaration.
    fixtures::ScratchDir m_scratch;
    MinisignKeyPair m_keys;
    std::vector<std::uint8_t> m_data;
    std::filesystem::path m_file;
};

// Replaces one line (0-based) of a signature file.
std::string with_line(std::string const& file, std::size_t index, std::string const& replacement)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The step sets start before the next find uses it. Only text ended by a line break becomes a
    // line: "a\nb\n" gives "a" and "b".
    for (auto end = file.find('\n'); end != std::string::npos; start = end + 1, end = file.find('\n', start))
        lines.push_back(file.substr(start, end - start));
    lines.at(index) = replacement;
    std::string result;
    for (auto const& line : lines)
        result += line + "\n";
    return result;
}

std::string line_of(std::string const& file, std::size_t index)
{
    // Steps over index line breaks: in "a\nbc\n", index 1 moves start to 2 and the cut ends at 4,
    // giving "bc". The file must have that many lines, because npos + 1 is 0 and the search would
    // begin again at the top.
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i)
        start = file.find('\n', start) + 1;
    return file.substr(start, file.find('\n', start) - start);
}

}

TEST_F(MinisignTest, VerifiesBothSignatureAlgorithms)
{
    for (auto format : { MinisignKeyPair::Format::Prehashed, MinisignKeyPair::Format::Legacy }) {
        auto signature = m_keys.sign(m_file, "timestamp:1 file:release.tar.gz", format);
        // minisign marks prehashed signatures "ED" and legacy ones "Ed": base64 "RU…" and "RW…".
        EXPECT_EQ(line_of(signature, 1).substr(0, 2), format == MinisignKeyPair::Format::Prehashed ? "RU" : "RW");
        auto verified = key().verify(m_data, fixtures::base64(signature));
        ASSERT_TRUE(verified) << verified.error();
        EXPECT_EQ(*verified, "timestamp:1 file:release.tar.gz");
    }
}

TEST_F(MinisignTest, RefusesWhatWasNotSignedByTheKey)
{
    auto signature = m_keys.sign(m_file, "timestamp:1 file:release.tar.gz");
    MinisignKeyPair other(m_scratch.path(), "other");
    auto other_signature = other.sign(m_file);

    auto tampered_data = m_data;
    tampered_data[50'000] ^= 0x01;
    // Same key id, different signature bytes: flip one character in the middle of the signature line.
    auto signature_line = line_of(signature, 1);
    // Character 40 belongs to byte 30 of the decoded line (40 × 6 / 8), past the two algorithm
    // bytes and the eight of the key id. The replacement is always a different base64 character,
    // so the line still decodes and the refusal has to come from the signature check.
    signature_line[40] = signature_line[40] == 'A' ? 'B' : 'A';

    struct Case {
        char const* name;
        std::vector<std::uint8_t> const& data;
        std::string signature_file;
        char const* error_part;
    };
    Case cases[] = {
        { "signature by another key", m_data, other_signature, "another key" },
        { "corrupted signature", m_data, with_line(signature, 1, signature_line), "does not match" },
        { "tampered archive", tampered_data, signature, "does not match" },
        { "tampered trusted comment", m_data, with_line(signature, 2, "trusted comment: timestamp:1 file:evil.tar.gz"),
            "trusted comment" },
        { "no trusted comment line", m_data, with_line(signature, 2, "untrusted comment: x"), "not a minisign signature" },
        { "signature line not base64", m_data, with_line(signature, 1, "RUR***"), "does not decode" },
        { "global signature cut short", m_data, with_line(signature, 3, line_of(signature, 3).substr(0, 40)),
            "does not decode" },
    };
    for (auto const& test : cases) {
        auto verified = key().verify(test.data, fixtures::base64(test.signature_file));
        ASSERT_FALSE(verified) << test.name;
        EXPECT_NE(verified.error().find(test.error_part), std::string::npos) << test.name << ": " << verified.error();
    }
    // Here the outer base64 layer fails, before there are any lines to look at.
    auto garbage = key().verify(m_data, "not base64 at all!");
    ASSERT_FALSE(garbage);
    EXPECT_NE(garbage.error().find("base64"), std::string::npos) << garbage.error();
}

TEST_F(MinisignTest, ReadsOnlyWellFormedPublicKeys)
{
    auto text = fixtures::read_text(m_keys.public_key_file());
    auto key = MinisignKey::from_file_text(text);
    ASSERT_TRUE(key) << key.error();
    // minisign names the key id in the comment line of the public-key file.
    EXPECT_NE(text.find(key->key_id_text()), std::string::npos) << text;
    auto from_base64 = MinisignKey::from_file_base64(m_keys.public_key_base64());
    ASSERT_TRUE(from_base64) << from_base64.error();
    EXPECT_EQ(from_base64->key_id_text(), key->key_id_text());

    // The bad texts are an empty one, a key without its comment line, a key cut to 20 characters
    // (15 bytes), and one whose first letters "RU" stand for the mark of prehashed signatures,
    // where a public key begins with "RW".
    auto key_line = line_of(text, 1);
    for (std::string const& bad : { std::string(""), key_line, "untrusted comment: x\n" + key_line.substr(0, 20) + "\n",
             "untrusted comment: x\nRU" + key_line.substr(2) + "\n" }) {
        EXPECT_FALSE(MinisignKey::from_file_text(bad)) << bad;
    }
    EXPECT_FALSE(MinisignKey::from_file_base64("%%%"));
}

// What a manifest's signature says about its release can be read before the release is fetched, but only when this
// key signed exactly that comment.
TEST_F(MinisignTest, ReadsASignedCommentWithoutTheData)
{
    auto signature = m_keys.sign(m_file, "Tovrek 2.7.0 linux-x86_64 Tovrek-2.7.0-linux-x86_64.tar.gz");
    auto comment = key().signed_comment(fixtures::base64(signature));
    ASSERT_TRUE(comment) << comment.error();
    EXPECT_EQ(*comment, "Tovrek 2.7.0 linux-x86_64 Tovrek-2.7.0-linux-x86_64.tar.gz");

    MinisignKeyPair stranger(m_scratch.path(), "stranger");
    struct Case {
        char const* name;
        std::string signature;
        char const* error;
    };
    // The first case keeps both signatures and changes just the comment, so it shows that the
    // comment is verified and not merely read out.
    Case const cases[] = {
        { "another comment under the same signature",
            with_line(signature, 2, "trusted comment: Tovrek 9.9.9 linux-x86_64 Tovrek-9.9.9-linux-x86_64.tar.gz"),
            "trusted comment of the release signature does not verify" },
        { "another key", stranger.sign(m_file, "Tovrek 2.7.0 linux-x86_64 x.tar.gz"), "signed with another key" },
        { "not a signature file", "just text\n", "not a minisign signature file" },
    };
    for (auto const& c : cases) {
        auto refused = key().signed_comment(fixtures::base64(c.signature));
        ASSERT_FALSE(refused) << c.name;
        EXPECT_NE(refused.error().find(c.error), std::string::npos) << c.name << ": " << refused.error();
    }
}
