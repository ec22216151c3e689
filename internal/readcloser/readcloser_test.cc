/*
 * Tests the read-closers by wrapping scripted readers and comparing each Read's bytes and error,
 * and the order of calls that reached the sources. TestReader writes its reads and closes to a log
 * owned by the test, so one log shows the interleaving of several readers. ReadSteps drives a
 * read-closer and turns its answers into Step values that compare and print as a whole. Close
 * errors are planted in some readers to prove that a wrapper's Close, or the Read that finishes a
 * part, passes them on.
 */
#include "internal/readcloser/readcloser.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kuvra::internal::readcloser {
namespace {

// Reads its bytes and then reports ErrEOF (on the read after the last byte,
// or together with it when eof_with_data is set). Records reads and closes
// in a shared log and fails its close with close_err when that is set.
class TestReader final : public io::ReadCloser {
 public:
  TestReader(std::string name, std::string data, std::vector<std::string>* log,
             Error close_err = {}, bool eof_with_data = false)
      : name_(std::move(name)), data_(std::move(data)), log_(log), close_err_(close_err),
        eof_with_data_(eof_with_data) {}

  io::ReadResult Read(io::ByteSpan buf) override {
    log_->push_back("read " + name_);
    // pos_ never passes the end of data_, so the subtraction cannot wrap, and n is 0 once
    // everything has been given.
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    // With "abc" and a 10-byte buffer, the first read gives 3 bytes and no error, and the second
    // gives 0 bytes and ErrEOF. With eof_with_data_ set, the first read already carries ErrEOF.
    if (pos_ == data_.size() && (n == 0 || eof_with_data_)) return {n, io::ErrEOF};
    return {n, {}};
  }

  Error Close() override {
    // Logged on every call, so a reader closed twice would show up as a second entry.
    log_->push_back("close " + name_);
    return close_err_;
  }

 private:
  std::string name_, data_;
  size_t pos_ = 0;
  std::vector<std::string>* log_;
  Error close_err_;
  bool eof_with_data_;
};

// One Read's answer: the bytes and the error's text ("" for none).
struct Step {
  std::string bytes;
  std::string err;
  bool operator==(const Step&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Step& s) {
  return os << "{\"" << s.bytes << "\", \"" << s.err << "\"}";
}

// Stops after the first read that has an error, which is recorded too. A read of 0 bytes without
// an error is an ordinary step, since a multi reader gives one when it finishes a part. max_steps
// ends the loop if no error ever comes.
std::vector<Step> ReadSteps(io::ReadCloser& r, size_t buf_size, int max_steps) {
  std::vector<Step> steps;
  std::vector<uint8_t> buf(buf_size);
  for (int i = 0; i < max_steps; ++i) {
    auto [n, err] = r.Read(buf);
    steps.push_back({std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)),
                     err.Message()});
    if (err) break;
  }
  return steps;
}

const Error kCloseFailed = Error::New("close failed");

// Each row compares both what the caller sees and what the sources were asked to do, since equal
// output could hide a missing or late close.
TEST(MultiReadCloser, ReadSequences) {
  struct Case {
    const char* name;
    // Builds the reader under test only when its row runs, so that it records into that row's own
    // log.
    std::function<ReadCloserPtr(std::vector<std::string>*)> make;
    size_t buf_size;
    std::vector<Step> want;
    std::vector<std::string> want_log;
  };
  // Gives a unique_ptr to TestReader, not a ReadCloserPtr, so these calls also cover the template
  // overload that collects its arguments into a list.
  auto reader = [](const char* name, const char* data, std::vector<std::string>* log,
                   Error close_err = {}, bool eof_with_data = false) {
    return std::make_unique<TestReader>(name, data, log, close_err, eof_with_data);
  };
  const Case cases[] = {
      {"two parts, each closed at its end",
       [&](auto* log) { return MultiReadCloser(reader("a", "abc", log), reader("b", "de", log)); },
       10,
       {{"abc", ""}, {"", ""}, {"de", ""}, {"", ""}, {"", "EOF"}},
       {"read a", "read a", "close a", "read b", "read b", "close b"}},
      {"small buffer",
       [&](auto* log) { return MultiReadCloser(reader("a", "abc", log), reader("b", "de", log)); },
       2,
       {{"ab", ""}, {"c", ""}, {"", ""}, {"de", ""}, {"", ""}, {"", "EOF"}},
       {"read a", "read a", "read a", "close a", "read b", "read b", "close b"}},
      {"close error of a finished part comes out of the read that finished it",
       [&](auto* log) {
         // The second read finds the end of "a" and answers its failed close in place of ErrEOF.
         // ReadSteps stops at that error, so "b" is never touched.
         return MultiReadCloser(reader("a", "abc", log, kCloseFailed), reader("b", "de", log));
       },
       10,
       {{"abc", ""}, {"", "close failed"}},
       {"read a", "read a", "close a"}},
      {"data together with EOF",
       [&](auto* log) {
         // Here the bytes and the close happen in one Read, so there are no empty steps between
         // parts: "abc" is returned with the close's result, and ErrEOF comes only from the empty
         // list.
         return MultiReadCloser(reader("a", "abc", log, {}, true), reader("b", "de", log, {}, true));
       },
       10,
       {{"abc", ""}, {"de", ""}, {"", "EOF"}},
       {"read a", "close a", "read b", "close b"}},
      {"empty parts",
       [&](auto* log) { return MultiReadCloser(reader("a", "", log), reader("b", "x", log)); },
       10,
       {{"", ""}, {"x", ""}, {"", ""}, {"", "EOF"}},
       {"read a", "close a", "read b", "read b", "close b"}},
      {"no readers", [&](auto*) { return MultiReadCloser(); }, 10, {{"", "EOF"}}, {}},
      {"nested multi as the sole reader is flattened",
       [&](auto* log) {
         // The steps and log equal those of the flat two-part row, so the nesting cannot be
         // noticed from outside.
         return MultiReadCloser(MultiReadCloser(reader("a", "abc", log), reader("b", "de", log)));
       },
       10,
       {{"abc", ""}, {"", ""}, {"de", ""}, {"", ""}, {"", "EOF"}},
       {"read a", "read a", "close a", "read b", "read b", "close b"}},
      {"nested multi last in the list is flattened once it is the only one left",
       [&](auto* log) {
         // While "a" is unfinished the list has two entries and the nested reader is left alone.
         // Once "a" is closed and removed, the next Read takes over "b" and "c".
         return MultiReadCloser(reader("a", "a", log),
                                MultiReadCloser(reader("b", "b", log), reader("c", "c", log)));
       },
       10,
       {{"a", ""}, {"", ""}, {"b", ""}, {"", ""}, {"c", ""}, {"", ""}, {"", "EOF"}},
       {"read a", "read a", "close a", "read b", "read b", "close b", "read c", "read c",
        "close c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    auto m = c.make(&log);
    // The longest row wants 7 steps, so a limit of 20 leaves room for surplus steps to appear as a
    // mismatch.
    EXPECT_EQ(ReadSteps(*m, c.buf_size, 20), c.want);
    EXPECT_EQ(log, c.want_log);
  }
}

TEST(MultiReadCloser, ReadAfterEndKeepsGivingEOF) {
  std::vector<std::string> log;
  auto m = MultiReadCloser(std::make_unique<TestReader>("a", "x", &log));
  // Runs to the end in three steps: "x", the empty read that closes the part, and ErrEOF.
  ReadSteps(*m, 4, 10);
  std::vector<uint8_t> buf(4);
  // The list is empty by now, so ErrEOF comes from the multi reader itself and not from the closed
  // part.
  auto [n, err] = m->Read(buf);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(err.Is(io::ErrEOF));
}

TEST(MultiReadCloser, CloseClosesEveryUnfinishedReaderAndCombinesErrors) {
  std::vector<std::string> log;
  auto m = MultiReadCloser(std::make_unique<TestReader>("a", "a", &log),
                           std::make_unique<TestReader>("b", "b", &log, Error::New("b failed")),
                           std::make_unique<TestReader>("c", "c", &log),
                           std::make_unique<TestReader>("d", "d", &log, Error::New("d failed")));
  // Finish "a": it is closed then and must not be closed again.
  EXPECT_EQ(ReadSteps(*m, 4, 2), (std::vector<Step>{{"a", ""}, {"", ""}}));
  // Drops the entries made while finishing "a", so the log below holds only what Close causes.
  log.clear();
  Error err = m->Close();
  // The failure of "b" does not keep "c" and "d" from being closed, and the errors are joined in
  // reader order.
  EXPECT_EQ(err.Message(), "b failed; d failed");
  EXPECT_EQ(log, (std::vector<std::string>{"close b", "close c", "close d"}));
  log.clear();
  // The first Close emptied the list, so the planted errors do not come back and no reader is
  // closed again.
  EXPECT_FALSE(m->Close());
  EXPECT_TRUE(log.empty());
}

TEST(LazyReadCloser, OpensOnFirstReadOnly) {
  std::vector<std::string> log;
  int opens = 0;
  auto lazy = LazyReadCloser([&]() -> Result<ReadCloserPtr> {
    ++opens;
    return ReadCloserPtr(std::make_unique<TestReader>("r", "hello", &log));
  });
  EXPECT_EQ(ReadSteps(*lazy, 3, 10),
            (std::vector<Step>{{"hel", ""}, {"lo", ""}, {"", "EOF"}}));
  // Three reads were made but just the first one opened; later ones go straight to the opened
  // reader.
  EXPECT_EQ(opens, 1);
  EXPECT_FALSE(lazy->Close());
  // Reaching ErrEOF does not close the source; it takes the explicit Close.
  EXPECT_EQ(log.back(), "close r");
}

TEST(LazyReadCloser, ClosedUnreadNeverOpens) {
  int opens = 0;
  auto lazy = LazyReadCloser([&]() -> Result<ReadCloserPtr> {
    ++opens;
    return Error::New("must not be called");
  });
  EXPECT_FALSE(lazy->Close());
  EXPECT_EQ(opens, 0);
}

TEST(LazyReadCloser, FailedOpenIsRetriedByTheNextRead) {
  std::vector<std::string> log;
  int opens = 0;
  const Error unavailable = Error::New("unavailable");
  auto lazy = LazyReadCloser([&]() -> Result<ReadCloserPtr> {
    // Fails the first call only, so the two outcomes can be told apart by the count.
    if (++opens == 1) return unavailable;
    return ReadCloserPtr(std::make_unique<TestReader>("r", "ok", &log, kCloseFailed));
  });
  std::vector<uint8_t> buf(8);
  auto first = lazy->Read(buf);
  EXPECT_EQ(first.n, 0u);
  EXPECT_TRUE(first.err.Is(unavailable));
  // This Close leaves the open function in place, which is why the reads below can still open the
  // source.
  EXPECT_FALSE(lazy->Close());  // nothing opened yet, nothing to close
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(ReadSteps(*lazy, 8, 10), (std::vector<Step>{{"ok", ""}, {"", "EOF"}}));
  EXPECT_EQ(opens, 2);
  // The planted error proves that Close now reaches the opened reader.
  EXPECT_TRUE(lazy->Close().Is(kCloseFailed));
}

TEST(LimitReadCloser, StopsAfterNBytes) {
  struct Case {
    int64_t limit;
    size_t buf_size;
    std::vector<Step> want;
  };
  // With limit 4 and a 3-byte buffer, the first read takes 3 bytes, the second is cut to 1, and
  // the third gets ErrEOF without asking the source. Limits of 0 and -1 never read it at all. With
  // limit 100 the source runs out first and its own ErrEOF is passed on.
  const Case cases[] = {
      {4, 3, {{"abc", ""}, {"d", ""}, {"", "EOF"}}},
      {0, 3, {{"", "EOF"}}},
      {-1, 3, {{"", "EOF"}}},
      {100, 4, {{"abcd", ""}, {"ef", ""}, {"", "EOF"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    std::vector<std::string> log;
    auto r = LimitReadCloser(std::make_unique<TestReader>("r", "abcdef", &log, kCloseFailed), c.limit);
    EXPECT_EQ(ReadSteps(*r, c.buf_size, 10), c.want);
    // Holds for the rows that read nothing too: Close goes to the source whatever the limit.
    EXPECT_TRUE(r->Close().Is(kCloseFailed));
    EXPECT_EQ(log.back(), "close r");
  }
}

TEST(FatalReadCloser, EveryReadFails) {
  const Error boom = Error::New("boom");
  auto r = FatalReadCloser(boom);
  std::vector<uint8_t> buf(4);
  // Two rounds show that the error is kept and not used up by the first read.
  for (int i = 0; i < 2; ++i) {
    auto [n, err] = r->Read(buf);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(err.Is(boom));
  }
  EXPECT_FALSE(r->Close());
}

}  // namespace
}  // namespace kuvra::internal::readcloser
