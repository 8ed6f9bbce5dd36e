// The real program behind the pipes the web module uses.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/kernel/process.h"

namespace {

using qm::kernel::PipeRunResult;
using qm::kernel::RunWithPipes;

// Starts the program anew for this input, so no state passes from one call to the next.
PipeRunResult RunSieve(const std::string& input) {
  qm::kernel::PipeRunOptions options;
  // The limit covers a single run: the forty garbage rounds get 60 seconds apiece, not together.
  options.timeLimit = std::chrono::seconds(60);
  return RunWithPipes(QM_BODYSIEVE, {"bodysieve"}, input, options);
}

// Entities passed here must use "--XyZ" as their delimiter. The boundary is quoted, so
// FindParameter has to read it through ReadQuoted and drop the quotes.
std::string Multipart(const std::string& entity) {
  return "Host: h\r\nContent-Type: multipart/form-data; boundary=\"XyZ\"\r\n\r\n" + entity;
}

TEST(BodysieveProgram, ParsesStandardInputToStandardOutput) {
  const std::string entity =
      "--XyZ\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\nselect * from t where a='1'\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; "
      "filename=\"../../etc/passwd\"\r\n\r\nroot:x:0:0\r\n"
      "--XyZ--\r\n";
  const PipeRunResult r = RunSieve(Multipart(entity));
  ASSERT_TRUE(r.started);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.inputComplete);
  // The "=" inside the first value becomes %3D, while blanks, "*" and quotes pass as they are. The
  // second part has a filename, so its path stands as the value, dots and slashes unchanged, and
  // its body does not appear.
  EXPECT_EQ(r.output, "q=select * from t where a%3D'1'&f=../../etc/passwd");
}

TEST(BodysieveProgram, EmptyAndForeignInputGiveNothing) {
  // In turn: no bytes at all, an empty header block, a Content-Type without a boundary parameter,
  // and a text SplitRequest takes wholly as headers. An empty result still counts as success,
  // hence exit code 0.
  const std::string inputs[] = {"", "\r\n", "Content-Type: text/plain\r\n\r\nhello",
                                "no line end at all"};
  for (const std::string& input : inputs) {
    const PipeRunResult r = RunSieve(input);
    EXPECT_TRUE(r.exited) << input;
    EXPECT_EQ(r.exitCode, 0) << input;
    EXPECT_EQ(r.output, "") << input;
  }
}

// Large input and output move through the pipes without either side
// blocking the other.
TEST(BodysieveProgram, LargeBody) {
  // The file bytes load only the input side, since a file part yields just its filename. The 2 MiB
  // of "=" below load the output side too, growing to 6 MiB as "%3D".
  const std::string file(6u << 20, '\x01');
  const std::string text(2u << 20, '=');
  const std::string entity =
      "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"a.bin\"\r\n\r\n" + file +
      "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n" + text + "\r\n--XyZ--";
  const PipeRunResult r = RunSieve(Multipart(entity));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.inputComplete);
  ASSERT_EQ(r.output.size(), std::string("up=a.bin&t=").size() + 3 * text.size());
  // "up=a.bin&t=" is 11 bytes long, so 14 bytes reach just past the first "%3D".
  EXPECT_EQ(r.output.substr(0, 14), "up=a.bin&t=%3D");
}

// Random and damaged bodies end the program normally: never a signal.
TEST(BodysieveProgram, GarbageNeverCrashes) {
  // The fixed seed makes the number sequence repeat. In the insert case below, though, two
  // random() calls are arguments of one constructor call, whose order C++ leaves open, so another
  // compiler may build other bodies.
  std::mt19937 random(7);
  const std::string valid = Multipart(
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"; filename=\"b\"\r\n\r\nc\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"d\"\r\n\r\ne\r\n--XyZ--\r\n");
  for (int round = 0; round < 40; ++round) {
    std::string input = valid;
    for (int k = 0; k < 8; ++k) {
      // Damage can land in the header block as well as in the entity. A spoiled boundary then
      // gives a different or empty output, which is why the checks below look only at how the
      // program ended.
      const size_t at = random() % input.size();
      switch (random() % 3) {
        case 0:
          input[at] = static_cast<char>(random() & 0xFF);
          break;
        case 1:
          input.erase(at, random() % 16);
          break;
        default:
          input.insert(at, std::string(1 + random() % 8, "\r\n-\";=X"[random() % 7]));
          break;
      }
      // An empty input would make the next random() % input.size() a division by zero.
      if (input.empty()) input = valid;
    }
    const PipeRunResult r = RunSieve(input);
    EXPECT_TRUE(r.exited) << "round " << round;
    EXPECT_EQ(r.exitCode, 0) << "round " << round;
    EXPECT_EQ(r.signal, 0) << "round " << round;
  }
}

}  // namespace
