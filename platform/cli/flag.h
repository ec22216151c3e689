// Options ("flags") of the command tree: typed values bound to outside
// storage, the option record with its "changed" mark and annotations, and an
// option set that parses the long-option grammar
//   --key value   --key=value   --bool   --bool=false   --   (ends options)
// plus -h as the short form of help.
//
// A Flag is shared between the sets that hold it (a command's own set and the
// merged set of the command that inherits it), so a value set through one set
// is seen through all of them. Not safe for concurrent use: options are bound
// and parsed at program start, by one thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/text.h"
#include "platform/errs/result.h"

namespace kuvra::platform::cli {

// The storage behind one option.
class Value {
 public:
  virtual ~Value() = default;
  // Reads text into the storage; on an error the storage is left unchanged.
  virtual errs::Error Set(std::string_view text) = 0;
  // The stored value's text form (readable back by Set).
  virtual std::string String() const = 0;
  // The type name shown in usage texts: "bool", "int", "int64", "uint",
  // "uint64", "float64", "string", "duration", or the value's own.
  virtual std::string Type() const = 0;
  // Whether "--key" alone means "--key=true".
  virtual bool IsBoolFlag() const { return false; }
};

using Annotations = std::map<std::string, std::vector<std::string>>;

struct Flag {
  std::string name;
  std::string usage;
  std::unique_ptr<Value> value;
  std::string def_value;  // the default's text form, for usage texts
  bool changed = false;   // set on the command line (or by FlagSet::Set)
  Annotations annotations;
};

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registration: each writes the default into the storage and adds the
  // option. The storage must outlive the set. Registering a name twice is a
  // programming error and stops the program.
  void BoolVar(bool* p, std::string name, bool def, std::string usage);
  void IntVar(int* p, std::string name, int def, std::string usage);
  void Int64Var(int64_t* p, std::string name, int64_t def, std::string usage);
  void UintVar(unsigned* p, std::string name, unsigned def, std::string usage);
  void Uint64Var(uint64_t* p, std::string name, uint64_t def, std::string usage);
  void Float64Var(double* p, std::string name, double def, std::string usage);
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);
  void DurationVar(Duration* p, std::string name, Duration def, std::string usage);
  // Adds an option with its own value object (its current text is the default).
  void Var(std::unique_ptr<Value> v, std::string name, std::string usage);

  // The option named name, or nullptr.
  Flag* Lookup(std::string_view name) const;
  // The shared option record named name, or nullptr.
  std::shared_ptr<Flag> LookupShared(std::string_view name) const;
  // Sets the option's value and marks it changed; an error for an unknown
  // option or a text that does not read.
  errs::Error Set(std::string_view name, std::string_view text);
  // Sets annotation key of option name; an error when there is no such option.
  errs::Error SetAnnotation(std::string_view name, std::string key, std::vector<std::string> values);

  // Adds every option of other whose name this set does not hold yet; the
  // options are shared, not copied.
  void AddFlagSet(const FlagSet& other);
  void AddFlag(std::shared_ptr<Flag> f);

  // Calls fn for every option in ascending byte order of names.
  void VisitAll(const std::function<void(Flag&)>& fn) const;
  bool HasFlags() const { return !flags_.empty(); }

  // Parses args (without the program or command names). Positional arguments
  // go to Args(); an unknown option or a bad value is an error.
  errs::Error Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return args_; }

  // The usage lines of all options, one per option, aligned.
  std::string FlagUsages() const;

 private:
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> flags_;
  std::vector<std::string> args_;
};

// The process-wide option set: its options become options of every command.
FlagSet& GlobalFlags();

// The raw process arguments, the program name first: those given to
// SetProcessArgs, else read from /proc/self/cmdline.
const std::vector<std::string>& ProcessArgs();
void SetProcessArgs(int argc, const char* const* argv);

}  // namespace kuvra::platform::cli
