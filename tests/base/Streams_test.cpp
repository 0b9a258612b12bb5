/*
 * Runs memory and file streams through writes, seeks and reads that share one position, and checks
 * the errors for short reads and files that cannot be opened or created.
 */
#include "base/Streams.h"

#include <gtest/gtest.h>

#include "base/Exception.h"
#include "support/TempDir.h"

namespace tw {

TEST(Streams, MemoryStreamSeekWriteRead) {
  TMemoryStream m;
  m.WriteString("hello world");
  m.SetPosition(6);
  // Writing at 6 overwrites "world" in place; nothing is inserted.
  m.WriteString("there");
  EXPECT_EQ(m.Data(), "hello there");
  m.SetPosition(0);
  char buf[5];
  m.ReadBuffer(buf, 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  m.Seek(-2, SeekOrigin::End);
  EXPECT_EQ(m.ReadRest(), "re");
  // ReadRest left the position at the end, so even one byte is too many.
  EXPECT_THROW(m.ReadBuffer(buf, 1), EReadError);
}

TEST(Streams, FileStreamBuffersAndSeeks) {
  test::TempDir dir;
  std::string big(200000, 'x');
  {
    TFileStream f(dir / "a.bin", FileMode::Create);
    for (int i = 0; i < 1000; ++i) f.WriteString("line\r\n");
    EXPECT_EQ(f.Position(), 6000);
    f.WriteString(big);
    // 6000 + 200000, counted while the stream is still open.
    EXPECT_EQ(f.Size(), 206000);
    f.SetPosition(0);
    char buf[6];
    f.ReadBuffer(buf, 6);
    EXPECT_EQ(std::string(buf, 6), "line\r\n");
  }
  // The block above has destroyed the stream, so the file is read back only after closing.
  EXPECT_EQ(test::ReadFile(dir / "a.bin").size(), 206000u);
  EXPECT_THROW(TFileStream(dir / "missing", FileMode::OpenRead), EFOpenError);
  try {
    TFileStream f(dir / "no/such/dir", FileMode::Create);
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file " + (dir / "no/such/dir") + ": No such file or directory");
  }
}

}  // namespace tw
