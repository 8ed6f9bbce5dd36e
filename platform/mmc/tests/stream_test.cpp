/*
 * Checks the memory stream's reads, writes and seeks, including short reads and positions past the
 * end. The calls of a test share one stream, so their order matters: each read or write starts
 * where the call before left the position.
 */
#include "platform/mmc/stream.h"

#include <gtest/gtest.h>

#include <string>

TEST(MemoryStreamTest, ShortReadAnswersSFalseWithTheBytesThatCame) {
  CComPtr<IStream> stream = qm::mmc::CreateMemoryStream("abcdef");
  char buf[8] = {};
  ULONG got = 0;
  EXPECT_EQ(S_OK, stream->Read(buf, 4, &got));
  EXPECT_EQ(4u, got);
  EXPECT_EQ(S_FALSE, stream->Read(buf, 4, &got));
  EXPECT_EQ(2u, got);
  EXPECT_EQ(std::string("ef"), std::string(buf, 2));
  EXPECT_EQ(S_FALSE, stream->Read(buf, 4, &got));
  EXPECT_EQ(0u, got);
}

TEST(MemoryStreamTest, WriteAfterSeekPastTheEndFillsWithZeros) {
  auto stream = qm::MakeComObject<qm::mmc::MemoryStream>();
  ULARGE_INTEGER pos{};
  ASSERT_EQ(S_OK, stream->Seek(LARGE_INTEGER{3}, STREAM_SEEK_SET, &pos));
  EXPECT_EQ(3u, pos.QuadPart);
  ASSERT_EQ(S_OK, stream->Write("x", 1, nullptr));
  EXPECT_EQ(std::string("\0\0\0x", 4), stream->Bytes());
  // The position is 4 after the write, so moving by -10 would lead to -6, before the start.
  EXPECT_EQ(STG_E_SEEKERROR, stream->Seek(LARGE_INTEGER{-10}, STREAM_SEEK_CUR, nullptr));
  EXPECT_EQ(STG_E_INVALIDFUNCTION, stream->Seek(LARGE_INTEGER{0}, 7, nullptr));
  ASSERT_EQ(S_OK, stream->Seek(LARGE_INTEGER{-1}, STREAM_SEEK_END, &pos));
  EXPECT_EQ(3u, pos.QuadPart);
}
