/*
 * Pins down incremental SHA hashing and the check of a body against expected digests and a size.
 * The input is mostly "abc" cut into different pieces, and the constants below must come out
 * however it is cut. A BodyCheck takes chunks through Feed, which can already fail on the size,
 * and then needs Finish, which judges the digests and the total. A Hasher is driven in the same
 * order, Update and then Finish. An empty Result means success, which is why calls that should
 * pass stand in ASSERT_FALSE or EXPECT_FALSE.
 */
#include "app/digest.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

// The first three constants are digests of "abc", in the lowercase form that Hasher::Finish
// writes.
constexpr std::string_view kSha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
constexpr std::string_view kSha256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view kSha512 =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";
// The digest of no bytes at all, for a body that is empty and expected to be.
constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string upper(std::string_view hex) {
  std::string out(hex);
  for (char& c : out) {
    // toupper is undefined for negative values other than EOF, and char may be signed, hence the
    // cast to unsigned char first.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// Feeds "abc" in the given pieces and finishes.
Result check(const Expect& expect, std::initializer_list<std::string_view> chunks = {"a", "bc"}) {
  BodyCheck body(expect);
  for (std::string_view chunk : chunks) {
    // An error from Feed ends the check before Finish, so a body that is too long is reported by
    // its size even when a digest is wrong too.
    if (Result err = body.Feed(chunk)) {
      return err;
    }
  }
  return body.Finish();
}

TEST(Hasher, DigestsOfChunksAsOne) {
  const struct {
    DigestKind kind;
    std::string_view want;
  } cases[] = {
      {DigestKind::Sha1, kSha1},
      {DigestKind::Sha256, kSha256},
      {DigestKind::Sha512, kSha512},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(DigestName(c.kind));
    Hasher hasher(c.kind);
    ASSERT_FALSE(hasher.Update("a"));
    // An empty chunk must leave the running digest as it was.
    ASSERT_FALSE(hasher.Update(""));
    ASSERT_FALSE(hasher.Update("bc"));
    std::string hex;
    ASSERT_FALSE(hasher.Finish(hex));
    EXPECT_EQ(hex, c.want);
    EXPECT_EQ(hex.size(), DigestHexLength(c.kind));

    // Finish starts over, and so does Reset.
    ASSERT_FALSE(hasher.Update("junk"));
    // Without this, "junk" would be hashed in front of "abc" and the second digest would differ
    // from the first.
    ASSERT_FALSE(hasher.Reset());
    ASSERT_FALSE(hasher.Update("abc"));
    ASSERT_FALSE(hasher.Finish(hex));
    EXPECT_EQ(hex, c.want);
  }
}

TEST(IsDigestHex, Cases) {
  // The length has to fit the kind: 40 digits for SHA-1, 64 for SHA-256, 128 for SHA-512, in
  // either case. The "g" and space rows replace the first digit instead of adding one, so they
  // keep 40 characters and can fail only on the character itself.
  const struct {
    DigestKind kind;
    std::string hex;
    bool want;
  } cases[] = {
      {DigestKind::Sha1, std::string(kSha1), true},
      {DigestKind::Sha1, upper(kSha1), true},
      {DigestKind::Sha256, std::string(kSha256), true},
      {DigestKind::Sha512, std::string(kSha512), true},
      {DigestKind::Sha256, std::string(kSha1), false},
      {DigestKind::Sha1, std::string(kSha1) + "0", false},
      {DigestKind::Sha1, std::string(kSha1).substr(1), false},
      {DigestKind::Sha1, "g" + std::string(kSha1).substr(1), false},
      {DigestKind::Sha1, " " + std::string(kSha1).substr(1), false},
      {DigestKind::Sha1, "", false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(IsDigestHex(c.kind, c.hex), c.want);
  }
}

TEST(BodyCheck, ReportsTheFirstMismatchInFull) {
  // Well-formed as a SHA-256 digest, so it fails in the comparison and not for its form.
  const std::string wrong256(64, '0');

  // The chunks are "a" and "bc". With size 2, the second chunk would bring the total from 1 to 3,
  // so Feed fails and the full length is not known. With size 4 nothing runs over, and only Finish
  // can tell that 3 bytes came. In the last row both the digest and the size are wrong, and the
  // size is reported because Feed sees it first.
  const struct {
    Expect expect;
    std::string want;  // empty: passes
  } cases[] = {
      {Expect{}, ""},
      {Expect{.sha1 = std::string(kSha1)}, ""},
      {Expect{.sha256 = upper(kSha256)}, ""},
      {Expect{.sha1 = upper(kSha1),
              .sha256 = std::string(kSha256),
              .sha512 = std::string(kSha512),
              .size = 3},
       ""},
      {Expect{.sha256 = wrong256},
       "sha256 mismatch: expected "
       "0000000000000000000000000000000000000000000000000000000000000000, got "
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // The expected digest shows as the pack gives it.
      {Expect{.sha1 = "A9993E364706816ABA3E25717850C26C9CD0D89E"},
       "sha1 mismatch: expected A9993E364706816ABA3E25717850C26C9CD0D89E, got "
       "a9993e364706816aba3e25717850c26c9cd0d89d"},
      // All given and one wrong: that one is named.
      {Expect{.sha1 = std::string(kSha1),
              .sha256 = std::string(kSha256),
              .sha512 = std::string(128, 'f'),
              .size = 3},
       "sha512 mismatch: expected " + std::string(128, 'f') + ", got " + std::string(kSha512)},
      {Expect{.size = 4}, "size mismatch: expected 4 bytes, got 3"},
      {Expect{.size = 2}, "size mismatch: expected 2 bytes, the body runs past them"},
      {Expect{.sha256 = wrong256, .size = 0},
       "size mismatch: expected 0 bytes, the body runs past them"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const Result err = check(c.expect);
    EXPECT_EQ(err ? err->message : "", c.want);
  }
}

TEST(BodyCheck, StopsAtTheChunkThatRunsPastTheSize) {
  BodyCheck body(Expect{.sha256 = std::string(kSha256), .size = 3});
  // Overruns only asks: with nothing received, 3 more bytes fit and 4 do not. Asking does not
  // count the bytes, or the Feed below would fail.
  EXPECT_FALSE(body.Overruns(3));
  EXPECT_TRUE(body.Overruns(4));
  ASSERT_FALSE(body.Feed("ab"));
  // 2 bytes received plus 2 new ones make 4, above the size of 3. The chunk is refused whole, so
  // Received stays at 2 and does not become 3.
  const Result err = body.Feed("cd");
  ASSERT_TRUE(err);
  EXPECT_TRUE(body.Overran());
  EXPECT_EQ(body.Received(), 2u);
}

TEST(BodyCheck, ResumesAndRestarts) {
  // A resumed body goes on where the cut one stopped.
  BodyCheck body(Expect{.sha256 = std::string(kSha256), .size = 3});
  ASSERT_FALSE(body.Feed("a"));
  ASSERT_FALSE(body.Feed("bc"));
  EXPECT_FALSE(body.Finish());

  // One that starts again forgets the bytes before.
  BodyCheck restarted(Expect{.sha256 = std::string(kSha256), .size = 3});
  ASSERT_FALSE(restarted.Feed("xy"));
  // Both the digest and the count must go back to the start. If the count stayed at 2, the "abc"
  // below would make 5 bytes and run past the size of 3.
  ASSERT_FALSE(restarted.Restart());
  EXPECT_EQ(restarted.Received(), 0u);
  ASSERT_FALSE(restarted.Feed("abc"));
  EXPECT_FALSE(restarted.Finish());

  // Finish works without a Feed before it, and an expected size of 0 is a real expectation that an
  // empty body meets.
  BodyCheck empty(Expect{.sha256 = std::string(kEmptySha256), .size = 0});
  EXPECT_FALSE(empty.Finish());
}

TEST(Sha1File, HashesTheFileAndFailsOnAMissingOne) {
  testing_support::TempDir dir;
  const std::string path = dir / "f";
  testing_support::WriteFile(path, "abc");
  // A marker value: success must overwrite it, and the failure further down must leave it alone.
  std::string hex = "kept";
  ASSERT_FALSE(Sha1File(path, hex));
  EXPECT_EQ(hex, kSha1);

  hex = "kept";
  EXPECT_TRUE(Sha1File(dir / "missing", hex));
  EXPECT_EQ(hex, "kept");
}

}  // namespace
}  // namespace corvane
