/*
 * Runs VoiceStore::load and style_for against archives that a Python script writes once for the
 * whole suite. The tests only read those files, so they can run in any order. Good archives are
 * checked by their voice names and by float values that reveal which row was picked; bad ones by
 * the exact error text. A new case needs both a line in the script and an entry in a test's table.
 */
#include "corvanta/tts/voices.h"

#include <gtest/gtest.h>

#include "corvanta/process/command.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::tts {
namespace {

// Debian's python3 (with python3-numpy) writes the voice files of the cases below into the folder given: real
// NumPy archives (savez, savez_compressed) and archives with hand-made or
// patched members.
constexpr const char* kMakeVoiceFiles = R"PY(
import io, struct, sys, zipfile
import numpy as np
d = sys.argv[1]
def npy(a):
    b = io.BytesIO(); np.save(b, a); return b.getvalue()
def raw(header, data, major=1):
    h = header.encode()
    size = struct.pack('<H', len(h)) if major < 2 else struct.pack('<I', len(h))
    return b'\x93NUMPY' + bytes([major, 0]) + size + h + data
def archive(name, members, method=zipfile.ZIP_STORED):
    with zipfile.ZipFile(f'{d}/{name}', 'w', method) as z:
        for m, data in members:
            z.writestr(m, data)
rows = np.arange(510 * 256, dtype=np.float32).reshape(510, 1, 256)
np.savez(open(f'{d}/stored.bin', 'wb'), af_bella=rows, am_adam=rows[:3])
np.savez_compressed(open(f'{d}/deflated.bin', 'wb'), af_bella=rows)
hdr = "{'descr': '<f4', 'fortran_order': False, 'shape': (%s), }"
archive('v2.bin', [('af_bella.npy', raw(hdr % '510, 1, 256', rows.tobytes(), 2))])
archive('names.bin', [('x.npy.npy', npy(rows[:1])), ('voices/af_bella.npy', npy(rows[:1]))])
archive('f8.bin', [('bad.npy', npy(np.zeros((2, 1, 1))))])
archive('fortran.bin', [('bad.npy', npy(np.asfortranarray(np.zeros((2, 1, 2), dtype=np.float32))))])
archive('2d.bin', [('bad.npy', npy(np.zeros((510, 256), dtype=np.float32)))])
archive('middle.bin', [('bad.npy', npy(np.zeros((510, 2, 256), dtype=np.float32)))])
archive('noshape.bin', [('bad.npy', raw(hdr % '', b''))])
archive('short.bin', [('bad.npy', raw(hdr % '2, 1, 1', b'\0\0\0\0'))])
archive('extra.bin', [('ok.npy', raw(hdr % '2, 1, 1', b'\0' * 12))])
archive('headerlen.bin', [('bad.npy', b'\x93NUMPY\x01\x00' + struct.pack('<H', 1000) + b'{}')])
archive('readme.bin', [('af_bella.npy', npy(rows[:1])), ('readme', b'voices of the model\n')])
with zipfile.ZipFile(f'{d}/folder.bin', 'w') as z:
    z.writestr(zipfile.ZipInfo('voices/'), b'')
    z.writestr('af_bella.npy', npy(rows[:1]))
import warnings; warnings.simplefilter('ignore')
archive('duplicate.bin', [('a.npy', npy(rows[:1])), ('a.npy', npy(rows[5:6]))])
archive('bzip2.bin', [('af_bella.npy', npy(rows[:1]))], zipfile.ZIP_BZIP2)
archive('v2tiny.bin', [('bad.npy', b'\x93NUMPY\x02\x00\x10\x00')])
archive('norows.bin', [('e.npy', npy(np.zeros((0, 1, 256), dtype=np.float32)))])
archive('huge.bin', [('bad.npy', raw(hdr % '4611686018427387904, 1, 4', b''))])
archive('empty.bin', [])
archive('crc.bin', [('af_bella.npy', npy(rows[:2]))])
b = bytearray(open(f'{d}/crc.bin', 'rb').read()); b[200] ^= 0xFF
open(f'{d}/crc.bin', 'wb').write(bytes(b))
open(f'{d}/notzip.bin', 'wb').write(b'not a zip archive at all')
)PY";

// The folder is static because gtest builds a new fixture object for each test, while the files
// are made just once. file() may be called only between SetUpTestSuite and TearDownTestSuite,
// since dir_ is null outside them.
class VoiceFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir("voices");
    // With -c, Python puts the next argument in sys.argv[1], which is where the script looks for
    // its output folder. On failure, r.err carries the Python traceback into the test log.
    const auto r = process::run(process::Command{"/usr/bin/python3", {"-c", kMakeVoiceFiles, dir_->path().string()}});
    ASSERT_TRUE(r.status.success()) << r.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path file(const char* name) { return dir_->path() / name; }
  static testkit::TempDir* dir_;
};
testkit::TempDir* VoiceFiles::dir_ = nullptr;

// A voice name is the member name without its .npy endings: x.npy.npy becomes x, while the folder
// in voices/af_bella stays. Surplus data is accepted, as extra.bin has 12 bytes where its shape
// needs 8. An archive with no members loads as a store without voices.
TEST_F(VoiceFiles, ArchivesThatLoad) {
  const struct {
    const char* file;
    std::vector<std::string> voices;  // sorted
  } cases[] = {
      {"stored.bin", {"af_bella", "am_adam"}},
      {"deflated.bin", {"af_bella"}},
      {"v2.bin", {"af_bella"}},
      {"names.bin", {"voices/af_bella", "x"}},
      {"extra.bin", {"ok"}},
      {"duplicate.bin", {"a"}},
      {"empty.bin", {}},
  };
  for (const auto& c : cases) {
    auto store = VoiceStore::load(file(c.file));
    ASSERT_TRUE(store.ok()) << c.file << ": " << store.error().to_string();
    auto names = store->voice_names();
    // Sorted here so that the test does not depend on the order in which the store lists its
    // voices.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.voices) << c.file;
  }
}

// The script fills the array with 0, 1, 2 and so on, 256 values to a row, so the first float of a
// style identifies its row: count 12 must give 3072 at the front and 3327 at the back. These
// integers are small enough for a float to hold exactly, which makes EXPECT_EQ suitable.
TEST_F(VoiceFiles, StyleRowFollowsTheTokenCount) {
  for (const char* f : {"stored.bin", "deflated.bin", "v2.bin"}) {
    auto store = VoiceStore::load(file(f));
    ASSERT_TRUE(store.ok()) << f;
    // The token count is the row index, held to the last row: with 510 rows, 600 gives row 509.
    for (auto [count, row] : {std::pair{12u, 12u}, {0u, 0u}, {509u, 509u}, {600u, 509u}}) {
      auto style = store->style_for("af_bella", count);
      ASSERT_TRUE(style.ok());
      ASSERT_EQ(style->size(), 256u);
      EXPECT_EQ(style->front(), static_cast<float>(row * 256)) << f << " count " << count;
      EXPECT_EQ(style->back(), static_cast<float>(row * 256 + 255));
    }
  }
  // the later of two members of one name is kept
  auto dup = VoiceStore::load(file("duplicate.bin"));
  ASSERT_TRUE(dup.ok());
  // The second member named a was written from row 5, so its first value is 1280; the first member
  // would give 0.
  EXPECT_EQ(dup->style_for("a", 0)->front(), 5.0f * 256);
}

// An array with zero rows passes load and fails only when a style is asked for, so both steps can
// return an error. An unknown name is echoed unchanged, which is why the message for " " ends in
// two spaces.
TEST_F(VoiceFiles, LookupFailures) {
  auto empty = VoiceStore::load(file("empty.bin"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->style_for("af_bella", 3).error().to_string(), "Voice not found: af_bella");
  auto stored = VoiceStore::load(file("stored.bin"));
  EXPECT_EQ(stored->style_for(" ", 3).error().to_string(), "Voice not found:  ");
  auto no_rows = VoiceStore::load(file("norows.bin"));
  ASSERT_TRUE(no_rows.ok());
  EXPECT_EQ(no_rows->style_for("e", 3).error().to_string(), "Voice file loading failed: e: voice has no rows");
}

// One bad member fails the whole load: readme.bin also holds a valid af_bella, and even a folder
// entry is parsed as an array. In huge.bin the dimensions 2^62, 1 and 4 multiply to 2^64, which
// wraps to 0 in 64 bits and would match its empty data if the product were not checked. The
// flipped byte in crc.bin lies in the float data, past the zip and array headers, so only the
// checksum can reveal it.
TEST_F(VoiceFiles, BrokenFilesSayWhy) {
  // This repeats the script's hdr with an empty shape, because the error quotes the header in
  // full; the two must change together.
  const std::string hdr = "{'descr': '<f4', 'fortran_order': False, 'shape': (), }";
  const struct {
    const char* file;
    std::string message;
  } cases[] = {
      {"f8.bin",
       "bad: Expected float32 dtype (<f4), got header: {'descr': '<f8', 'fortran_order': False, 'shape': (2, 1, 1), }"},
      {"fortran.bin", "bad: Fortran-order arrays not supported"},
      {"2d.bin", "bad: Expected 3D shape, got [510, 256]"},
      {"middle.bin", "bad: Expected middle dim == 1, got shape [510, 2, 256]"},
      {"noshape.bin", "bad: Cannot parse shape from header: " + hdr},
      {"short.bin", "bad: Data too short: 4 bytes for 2 floats"},
      {"headerlen.bin", "bad: Header length exceeds file size"},
      {"readme.bin", "readme: Invalid .npy magic bytes"},
      {"folder.bin", "voices/: Invalid .npy magic bytes"},
      {"bzip2.bin", "Cannot read entry 0: Compression method not supported"},
      {"v2tiny.bin", "bad: Invalid .npy header"},
      {"huge.bin", "bad: Array too large"},
      {"crc.bin", "Cannot read af_bella: CRC error"},
      {"notzip.bin", "Invalid npz archive: Not a zip archive"},
      {"missing.bin", "Cannot open " + file("missing.bin").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto store = VoiceStore::load(file(c.file));
    ASSERT_FALSE(store.ok()) << c.file;
    EXPECT_EQ(store.error().kind, TtsError::Kind::VoiceLoad);
    EXPECT_EQ(store.error().to_string(), "Voice file loading failed: " + c.message) << c.file;
  }
}

}  // namespace
}  // namespace corvanta::tts
