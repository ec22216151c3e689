/*
 * Checks the texts, the identity rules and the chain lookups of errors, then how a Result carries
 * an error out through the propagation macro. Tables of named cases cover texts and class
 * membership, and the remaining tests build one small chain each and query it. Expectations
 * written with == on errors compare the node and not the text, so they prove that the same object
 * came back.
 */
#include "platform/errs/errs.h"

#include <gtest/gtest.h>

#include "platform/errs/result.h"

namespace kuvra::platform::errs {
namespace {

const Class kSegment{"segment error"};
const Class kMetainfo{"metainfo error"};
const Class kEmptyKey{"empty key"};

TEST(Errors, Texts) {
  const Error plain = Error::New("boom");
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  // In the nested row each class prints its prefix and then its cause, so the outermost class
  // comes first. The combined row passes an empty error between two real ones, which must leave no
  // stray separator.
  const Case cases[] = {
      {"empty", Error(), ""},
      {"plain", plain, "boom"},
      {"class with message", kMetainfo.New("no such bucket"), "metainfo error: no such bucket"},
      {"class alone has no colon", kEmptyKey.New(), "empty key"},
      {"class formatted", kMetainfo.Newf("bad {} {}", "x", 3), "metainfo error: bad x 3"},
      {"nested", kSegment.Wrap(kMetainfo.Wrap(plain)), "segment error: metainfo error: boom"},
      {"wrap same class adds nothing", kSegment.Wrap(kSegment.New("x")), "segment error: x"},
      {"combined", Combine(plain, Error(), Error::New("bang")), "boom; bang"},
      {"combined of class errors", Combine(kSegment.New("a"), kMetainfo.New()),
       "segment error: a; metainfo error"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.want) << c.name;
}

TEST(Errors, WrapAndCombineEdges) {
  EXPECT_FALSE(kSegment.Wrap(Error()));
  EXPECT_FALSE(Combine(Error(), Error()));
  EXPECT_FALSE(Combine(std::vector<Error>{}));
  const Error one = Error::New("one");
  EXPECT_EQ(Combine(Error(), one, Error()), one) << "a single error comes back unchanged";
  const Error seg = kSegment.New("x");
  EXPECT_EQ(kSegment.Wrap(seg), seg);
}

TEST(Errors, ClassTest) {
  const Error plain = Error::New("segment error");  // same text, no class
  const Error wrapped = kSegment.Wrap(kMetainfo.Wrap(plain));
  struct Case {
    const char* name;
    // A reference, since a Class cannot be copied and a copy would have another identity.
    const Class& cls;
    Error err;
    bool want;
  };
  // The last three rows fix where the walk ends. A combined error hides its parts even when one of
  // them has the class asked for, and a plain cause has no class to match.
  const Case cases[] = {
      {"outer", kSegment, wrapped, true},
      {"inner through chain", kMetainfo, wrapped, true},
      {"text is not identity", kSegment, plain, false},
      {"empty", kSegment, Error(), false},
      {"stops at combined error", kMetainfo, kSegment.Wrap(Combine(kMetainfo.New(), plain)), false},
      {"combined itself", kSegment, Combine(kSegment.New(), plain), false},
      {"stops at plain cause", kMetainfo, kSegment.Wrap(plain), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.cls.Has(c.err), c.want) << c.name;
}

TEST(Errors, SentinelIdentity) {
  static const Error k_eof = Error::Sentinel("EOF");
  const Error look_alike = Error::New("EOF");
  EXPECT_TRUE(k_eof.Is(k_eof));
  EXPECT_FALSE(look_alike.Is(k_eof));
  EXPECT_TRUE(kSegment.Wrap(k_eof).Is(k_eof)) << "Is looks through class wrappers";
  // Both parts must be present here: with a single one, Combine would return k_eof itself and Is
  // would answer true.
  EXPECT_FALSE(Combine(k_eof, look_alike).Is(k_eof));
}

TEST(Errors, DetailedNamesCreationSite) {
  const Error e = kSegment.Wrap(Error::New("deep"));
  const std::string d = e.Detailed();
  // Finding the text at position 0 makes this a starts-with check, so the message must come before
  // the first frame line.
  EXPECT_EQ(d.rfind("segment error: deep\n\t", 0), 0u) << d;
  // TestBody is the method that the TEST macro generates, so it is the function name recorded
  // where the error was made.
  EXPECT_NE(d.find("TestBody"), std::string::npos) << d;
}

TEST(Errors, Errno) {
  const Error e = kSegment.Wrap(FromErrno("open x", ENOENT));
  EXPECT_EQ(e.Errno(), ENOENT);
  EXPECT_EQ(e.Message(), "segment error: open x: No such file or directory");
  EXPECT_EQ(Error::New("x").Errno(), 0);
}

TEST(Errors, PayloadFoundThroughWrappers) {
  struct Code {
    int status;
  };
  const Error e = kSegment.Wrap(Error::WithPayload("slow down", Code{503}));
  ASSERT_NE(e.Find<Code>(), nullptr);
  EXPECT_EQ(e.Find<Code>()->status, 503);
  // The payload is found, but any_cast needs the exact type: a Code that holds an int is not an
  // int.
  EXPECT_EQ(e.Find<int>(), nullptr) << "wrong type";
  EXPECT_EQ(Error::New("x").Find<Code>(), nullptr);
}

Result<int> Half(int v) {
  if (v % 2) return Errorf("odd: {}", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  // A failed Half returns from Quarter at once with its error. Quarter(6) gets h = 3, and the
  // second call then fails with "odd: 3".
  KUVRA_ASSIGN_OR_RETURN(int h, Half(v));
  KUVRA_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

TEST(Result, PropagatesFirstError) {
  EXPECT_EQ(*Quarter(8), 2);
  auto r = Quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "odd: 3");
  EXPECT_EQ(r.err().Message(), "odd: 3");
  // 4 halves to 2 and then 1, and a success must give an empty error from err().
  EXPECT_FALSE(Quarter(4).err());
}

// A failure that came without an error, or a Result never set, still reads
// as a failure with an error to show, so that propagating it into a function
// that returns Error does not turn it into a success.
Error Propagated(Result<int> r) {
  KUVRA_ASSIGN_OR_RETURN(int v, std::move(r));
  (void)v;
  return {};
}

TEST(Result, NeverAFailureWithoutAnError) {
  struct Case {
    const char* name;
    Result<int> r;
  };
  // Not const, because the loop moves each result into Propagated as its last step.
  Case cases[] = {
      {"built from the empty error", Result<int>(Error())},
      {"default-constructed", Result<int>()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.r.has_value());
    EXPECT_TRUE(kInternalError.Has(c.r.err()));
    EXPECT_EQ(c.r.err().Message(), "internal error: a failure without a reason");
    EXPECT_TRUE(kInternalError.Has(Propagated(std::move(c.r))));
  }
  EXPECT_EQ(*Result<int>(7), 7) << "a value is still a value";
}

}  // namespace
}  // namespace kuvra::platform::errs
