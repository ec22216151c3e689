// The process's seam to the operating system in one value: its clock, its
// executor of blocking transfers and its file system. cmd/gateway makes one
// and hands it down through the configuration (the project's Config, the
// back end's options), so that every layer below takes its time, threads
// and temporary files from the same place and a test can stand in for any
// of them with a wrapper (FileSystemWrapper, a fake clock).
//
// A field left null means the process's own (RealClock(),
// DefaultExecutor(), DefaultFileSystem()); the accessors resolve that. An
// Env is a plain copyable value; what it points to must outlive every user.
#pragma once

#include "platform/env/clock.h"
#include "platform/env/executor.h"
#include "platform/env/file.h"

namespace kuvra::platform::env {

struct Env {
  Clock* clock = nullptr;
  Executor* executor = nullptr;
  FileSystem* fs = nullptr;

  Clock& GetClock() const { return clock ? *clock : RealClock(); }
  Executor& GetExecutor() const { return executor ? *executor : DefaultExecutor(); }
  FileSystem& GetFileSystem() const { return fs ? *fs : DefaultFileSystem(); }
};

}  // namespace kuvra::platform::env
