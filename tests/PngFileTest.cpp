// SPDX-License-Identifier: Apache-2.0
// Tests of the project's PNG writer and the private files it writes through:
// what a reader decodes, the file mode, and what is left on disk when a
// write fails part way.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "files/PrivateFile.h"
#include "png/PngFile.h"

namespace {

namespace fs = std::filesystem;

struct Decoded {
  bool ok = false;
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colorType = -1;
  bool hasPhys = false;
  png_uint_32 xPpm = 0, yPpm = 0;
  std::vector<unsigned char> pixels;
};

// Decodes with libpng's classic reader, which checks every CRC.
Decoded decode(const std::string& path) {
  Decoded d;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return d;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    d.ok = false;
    return d;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  d.width = png_get_image_width(png, info);
  d.height = png_get_image_height(png, info);
  d.bitDepth = png_get_bit_depth(png, info);
  d.colorType = png_get_color_type(png, info);
  int unit = 0;
  d.hasPhys = png_get_pHYs(png, info, &d.xPpm, &d.yPpm, &unit) != 0 &&
              unit == PNG_RESOLUTION_METER;
  d.pixels.resize(static_cast<size_t>(d.width) * d.height);
  for (png_uint_32 y = 0; y < d.height; ++y) {
    png_read_row(png, d.pixels.data() + static_cast<size_t>(y) * d.width,
                 nullptr);
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  d.ok = true;
  return d;
}

std::vector<unsigned char> noise(int width, int height) {
  std::vector<unsigned char> v(static_cast<size_t>(width) * height);
  unsigned x = 12345;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<unsigned char>(x >> 16);
  }
  return v;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class PngFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/png-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Every name in the folder, hidden ones included.
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir)) {
      v.push_back(e.path().filename().string());
    }
    std::sort(v.begin(), v.end());
    return v;
  }

  std::string dir;
};

TEST_F(PngFileTest, WritesGreyPixelsAndResolutionAsGiven) {
  struct Case {
    int width, height, xDpi, yDpi;
  };
  // An odd width shows a row stride mistake; 0 dpi writes no pHYs.
  for (const Case& c :
       {Case{48, 40, 500, 500}, Case{33, 27, 500, 1000}, Case{1, 1, 0, 0}}) {
    const std::string path = dir + "/image.png";
    const auto pixels = noise(c.width, c.height);
    std::string error;
    ASSERT_TRUE(writeGreyPng(path, c.width, c.height, pixels.data(), c.xDpi,
                             c.yDpi, error))
        << error;
    const Decoded d = decode(path);
    ASSERT_TRUE(d.ok) << c.width << "x" << c.height;
    EXPECT_EQ(d.width, static_cast<png_uint_32>(c.width));
    EXPECT_EQ(d.height, static_cast<png_uint_32>(c.height));
    EXPECT_EQ(d.bitDepth, 8);
    EXPECT_EQ(d.colorType, PNG_COLOR_TYPE_GRAY);
    EXPECT_TRUE(d.pixels == pixels) << c.width << "x" << c.height;
    EXPECT_EQ(d.hasPhys, c.xDpi > 0);
    if (c.xDpi > 0) {
      EXPECT_EQ(d.xPpm, std::lround(c.xDpi / 0.0254));
      EXPECT_EQ(d.yPpm, std::lround(c.yDpi / 0.0254));
    }
    EXPECT_EQ(names(), std::vector<std::string>{"image.png"});
  }
}

// Biometric data: owner only, whatever the umask.
TEST_F(PngFileTest, FilesAreReadableByTheirOwnerOnly) {
  const mode_t old = umask(0);
  const auto pixels = noise(8, 8);
  std::string error;
  const bool ok =
      writeGreyPng(dir + "/a.png", 8, 8, pixels.data(), 500, 500, error);
  umask(old);
  ASSERT_TRUE(ok) << error;
  struct stat st;
  ASSERT_EQ(stat((dir + "/a.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A write that fails part way (here the file-size limit; a full disk the
// same way) names the system's reason, leaves nothing under a temporary
// name, and leaves an earlier file of that name as it was.
TEST_F(PngFileTest, AFailedWriteKeepsTheEarlierFileAndSaysWhy) {
  const std::string path = dir + "/image.png";
  std::ofstream(path) << "earlier run";
  const auto pixels = noise(512, 512);  // incompressible: about 256 KiB

  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  rlimit small = limit;
  small.rlim_cur = 16 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  const bool ok = writeGreyPng(path, 512, 512, pixels.data(), 500, 500, error);
  setrlimit(RLIMIT_FSIZE, &limit);
  sigaction(SIGXFSZ, &old, nullptr);

  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "cannot write " + path + ": " + std::strerror(EFBIG));
  EXPECT_EQ(slurp(path), "earlier run");
  EXPECT_EQ(names(), std::vector<std::string>{"image.png"});
}

TEST_F(PngFileTest, RefusesWhatItCannotWrite) {
  const auto pixels = noise(4, 4);
  std::string error;
  EXPECT_FALSE(writeGreyPng(dir + "/x.png", 0, 4, pixels.data(), 0, 0, error));
  EXPECT_FALSE(writeGreyPng(dir + "/x.png", 4, 4, nullptr, 0, 0, error));
  EXPECT_FALSE(
      writeGreyPng(dir + "/none/x.png", 4, 4, pixels.data(), 0, 0, error));
  EXPECT_EQ(error,
            "cannot create " + dir + "/none/x.png: " + std::strerror(ENOENT));
  EXPECT_TRUE(names().empty());
}

// PrivateFile on its own: nothing under the final name until commit, and a
// file never committed leaves nothing behind.
TEST_F(PngFileTest, PrivateFileAppearsOnlyOnCommit) {
  const std::string path = dir + "/page.html";
  {
    PrivateFile file(path);
    std::string error;
    ASSERT_TRUE(file.open(error)) << error;
    ASSERT_TRUE(file.write("half", 4));
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_TRUE(names().empty()) << "an abandoned file is removed";
  PrivateFile file(path);
  std::string error;
  ASSERT_TRUE(file.open(error)) << error;
  ASSERT_TRUE(file.write("whole", 5));
  ASSERT_TRUE(file.commit(error)) << error;
  EXPECT_EQ(slurp(path), "whole");
  EXPECT_EQ(names(), std::vector<std::string>{"page.html"});
}

}  // namespace
