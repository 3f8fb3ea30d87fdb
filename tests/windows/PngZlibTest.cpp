// SPDX-License-Identifier: Apache-2.0
// The PNG writer of builds without libpng (chunks by hand, zlib's deflate)
// and the Windows private files it writes through: a decoder written here
// from the PNG format checks every chunk's CRC and the inflated pixels; no
// one but the user may read the file; a second write replaces the first and
// leaves no temporary file behind.
#include <gtest/gtest.h>
#include <windows.h>
#include <zlib.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "png/PngFile.h"

namespace {

namespace fs = std::filesystem;

// Each byte is widened before the shift: an unsigned char would be promoted to int, where a first
// byte of 0x80 or more shifted by 24 reaches the sign bit. The bytes 00 00 01 40 give 320.
uint32_t bigEndian(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 |
         uint32_t(p[3]);
}

// The defaults of -1 are values no PNG header holds, so a file without a usable IHDR can't pass
// for colour type 0 or interlace 0. The pixels are kept row after row, without the filter bytes.
// When error is set, the other fields may be partly filled.
struct Decoded {
  std::string error;  // empty: decoded
  uint32_t width = 0, height = 0;
  int bitDepth = 0, colorType = -1, interlace = -1;
  bool hasPhys = false;
  uint32_t xPpm = 0, yPpm = 0;
  std::vector<std::string> chunks;
  std::vector<unsigned char> pixels;
};

// Walks the chunks first, collecting the header fields and the compressed bytes, then inflates and
// unfilters the rows. It stops at the first fault and names it in error. A file that can't be
// opened reads as empty and ends as "no PNG signature".
Decoded decode(const std::string& path) {
  Decoded d;
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  static const unsigned char signature[8] = {0x89, 'P',  'N',  'G',
                                             '\r', '\n', 0x1a, '\n'};
  if (file.size() < 8 || memcmp(file.data(), signature, 8) != 0) {
    d.error = "no PNG signature";
    return d;
  }
  std::vector<unsigned char> compressed;
  size_t at = 8;
  // Twelve bytes are the smallest chunk: length, type and CRC of four bytes each, with no data
  // between them.
  while (at + 12 <= file.size()) {
    const uint32_t length = bigEndian(&file[at]);
    // Comes before the CRC and the data are read, since both are found through the length the file
    // itself gives.
    if (at + 12 + length > file.size()) {
      d.error = "chunk runs past the end";
      return d;
    }
    const std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
    const unsigned char* data = &file[at + 8];
    // The CRC covers the type and the data but not the length field, so it starts at at + 4 and
    // runs over length + 4 bytes.
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), &file[at + 4], length + 4);
    if (crc != bigEndian(data + length)) {
      d.error = "bad CRC in " + type;
      return d;
    }
    d.chunks.push_back(type);
    if (type == "IHDR" && length == 13) {
      d.width = bigEndian(data);
      d.height = bigEndian(data + 4);
      d.bitDepth = data[8];
      d.colorType = data[9];
      d.interlace = data[12];
    } else if (type == "pHYs" && length == 9 && data[8] == 1) {
      d.hasPhys = true;
      d.xPpm = bigEndian(data);
      d.yPpm = bigEndian(data + 4);
    } else if (type == "IDAT") {
      // One zlib stream may be split over several IDAT chunks, so their data is joined in file
      // order and inflated once, after the walk.
      compressed.insert(compressed.end(), data, data + length);
    }
    // A 13-byte IHDR at offset 8 takes 25 bytes, so the next chunk starts at 33.
    at += 12 + length;
  }
  // One filter byte precedes the pixels of a row, at one byte per pixel. An image 7 wide and 3
  // high inflates to 8 * 3 = 24 bytes.
  const size_t row = size_t(d.width) + 1;
  std::vector<unsigned char> raw(row * d.height);
  // On entry size is the room in raw, on return the bytes written. A stream that is too short
  // still gives Z_OK, hence the comparison with raw.size() as well.
  uLongf size = static_cast<uLongf>(raw.size());
  if (uncompress(raw.data(), &size, compressed.data(),
                 static_cast<uLong>(compressed.size())) != Z_OK ||
      size != raw.size()) {
    d.error = "image data does not inflate to its rows";
    return d;
  }
  // The writer uses filters None (0) and Sub (1) alone.
  for (uint32_t y = 0; y < d.height; ++y) {
    const unsigned char filter = raw[row * y];
    if (filter > 1) {
      d.error = "row filter other than None or Sub";
      return d;
    }
    for (uint32_t x = 0; x < d.width; ++x) {
      // Sub stores the difference from the pixel to the left, which is the one decoded last. The
      // first pixel of a row has no left neighbour and must not take the end of the row above.
      // Sums wrap at 256: 10 after a pixel of 250 gives 4.
      const unsigned char left = x > 0 && filter == 1 ? d.pixels.back() : 0;
      d.pixels.push_back(
          static_cast<unsigned char>(raw[row * y + 1 + x] + left));
    }
  }
  return d;
}

// Gives each test an empty folder. The process ID in its name keeps test processes running side by
// side apart.
class PngZlibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("kv-png-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(PngZlibTest, WritesGreyPixelsAndResolutionAsGiven) {
  struct Case {
    int32_t width, height, dpi;
  } cases[] = {{1, 1, 500}, {320, 480, 500}, {7, 3, 0}, {1000, 2, 1000}};
  for (const Case& c : cases) {
    std::vector<unsigned char> pixels(size_t(c.width) * c.height);
    // The values wrap at 256, so i = 9 gives 279 + 1 = 280, stored as 24.
    for (size_t i = 0; i < pixels.size(); ++i)
      pixels[i] = static_cast<unsigned char>(i * 31 + i / 7);
    const std::string path = (dir / "image.png").string();
    std::string error;
    ASSERT_TRUE(writeGreyPng(path, c.width, c.height, pixels.data(), c.dpi,
                             c.dpi, error))
        << error;
    Decoded d = decode(path);
    ASSERT_EQ(d.error, "") << c.width << "x" << c.height;
    EXPECT_EQ(d.width, uint32_t(c.width));
    EXPECT_EQ(d.height, uint32_t(c.height));
    EXPECT_EQ(d.bitDepth, 8);
    EXPECT_EQ(d.colorType, 0);
    EXPECT_EQ(d.interlace, 0);
    EXPECT_EQ(d.pixels, pixels);
    // A resolution of 0 means unknown: the file must then have no pHYs chunk at all.
    EXPECT_EQ(d.hasPhys, c.dpi > 0);
    if (c.dpi > 0) {
      // Checks that the chunk carries what pixelsPerMetre returns, not the conversion itself.
      EXPECT_EQ(d.xPpm, pixelsPerMetre(c.dpi));
      EXPECT_EQ(d.yPpm, pixelsPerMetre(c.dpi));
    }
    ASSERT_FALSE(d.chunks.empty());
    EXPECT_EQ(d.chunks.front(), "IHDR");
    EXPECT_EQ(d.chunks.back(), "IEND");
  }
}

TEST_F(PngZlibTest, ASecondWriteReplacesTheFirstAndLeavesNoTemporaryFile) {
  const std::string path = (dir / "again.png").string();
  // The second image is smaller, so rows left over from the first would show.
  const unsigned char first[4] = {1, 2, 3, 4}, second[2] = {9, 8};
  std::string error;
  ASSERT_TRUE(writeGreyPng(path, 2, 2, first, 500, 500, error)) << error;
  ASSERT_TRUE(writeGreyPng(path, 2, 1, second, 500, 500, error)) << error;
  Decoded d = decode(path);
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.pixels, std::vector<unsigned char>(second, second + 2));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"again.png"});
}

TEST_F(PngZlibTest, RefusesWhatItCannotWriteAndSaysWhy) {
  const unsigned char pixel = 0;
  std::string error;
  EXPECT_FALSE(
      writeGreyPng((dir / "empty.png").string(), 0, 1, &pixel, 0, 0, error));
  EXPECT_NE(error.find("empty.png"), std::string::npos) << error;
  // Cleared so that the first refusal's message can't satisfy the next check.
  error.clear();
  const std::string missing = (dir / "no-such-folder" / "x.png").string();
  EXPECT_FALSE(writeGreyPng(missing, 1, 1, &pixel, 0, 0, error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(missing));
}

// The file's access list grants the user who wrote it and no one else but
// the system itself (on Windows the list is the user's alone; wine reports
// one made from the file's Unix mode, with SYSTEM beside the user, so there
// the check holds as long as the mode is 0600 or 0700).
TEST_F(PngZlibTest, FilesAreTheUsersAlone) {
  const std::string path = (dir / "private.png").string();
  const unsigned char pixel = 0x7f;
  std::string error;
  ASSERT_TRUE(writeGreyPng(path, 1, 1, &pixel, 0, 0, error)) << error;

  PACL dacl = nullptr;
  // dacl points into this block, so it is freed after the last entry has been read.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &dacl, nullptr, &descriptor),
            ERROR_SUCCESS);
  char* sddl = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(
      descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, nullptr));
  const std::string text = sddl;
  LocalFree(sddl);
  // A null list grants everyone full access, unlike an empty one, which grants nobody any.
  ASSERT_NE(dacl, nullptr) << "no access list: open to everyone";

  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  unsigned char buffer[256];
  DWORD size = 0;
  ASSERT_TRUE(
      GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
  CloseHandle(token);
  // The SID lies inside buffer, so it stays valid after the token is closed.
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
  unsigned char systemSid[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof systemSid;
  ASSERT_TRUE(
      CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &systemSize));

  bool userAllowed = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    // Entries of other types, such as denials, grant nothing of the kind checked here.
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    // SidStart is the first word of a SID stored in the entry itself, so its address is the SID.
    PSID sid = reinterpret_cast<PSID>(&ace->SidStart);
    if (EqualSid(sid, user)) {
      userAllowed = true;
    } else {
      EXPECT_TRUE(EqualSid(sid, systemSid)) << "someone else allowed: " << text;
    }
  }
  // An empty list would pass the loop without a complaint; this catches it.
  EXPECT_TRUE(userAllowed) << text;
  LocalFree(descriptor);
}

}  // namespace
