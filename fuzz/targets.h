#pragma once
// The fuzz targets' bodies. Each takes one input, returns 0, and throws std::logic_error
// when the input breaks the property it checks; libFuzzer's programs (fuzz/libfuzzer_main.cc)
// and the regression test (tests/fuzz_regressions_test.cc) both call them.

#include <cstddef>
#include <cstdint>

namespace corvane::fuzz {

// Decodes the bytes as a definition; a decoded one must encode, decode again to an equal
// record and encode to the same bytes.
int FuzzDecoder(const uint8_t* data, size_t size);

// Unzips the bytes into a fresh folder; nothing may appear outside it and no link, device or
// pipe inside it.
int FuzzUnzip(const uint8_t* data, size_t size);

// Splits the bytes at NUL into arguments and parses them with a set of every kind of flag;
// the parse must be repeatable and may only return arguments it was given.
int FuzzFlags(const uint8_t* data, size_t size);

// Decodes the bytes as the install record's text; a decoded record must save, decode again
// and save to the same bytes.
int FuzzRecord(const uint8_t* data, size_t size);

// Decodes the bytes as a journal; the decoded events must encode to lines that decode to as
// many events, which encode to the same lines.
int FuzzJournal(const uint8_t* data, size_t size);

// Reads the bytes as a zip file's central directory without libzip; an archive it takes must
// open in libzip with the same members, names, sizes, CRCs, methods and attributes.
int FuzzZipDir(const uint8_t* data, size_t size);

}  // namespace corvane::fuzz
