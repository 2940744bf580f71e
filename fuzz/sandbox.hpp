// Where a fuzz target that runs the whole server does its work: a network of
// its own, so that no upstream fetch can leave the machine and every one fails
// at once, and a scratch working directory holding a small tile store and
// terrain tree, entered only while an input runs so that libFuzzer's own files
// (corpus, artifacts) keep the paths they were given.
#pragma once
#include <string>

namespace tileproxy::fuzz {

// Called from LLVMFuzzerInitialize with its arguments. Cuts the process off
// the network (a private network namespace; where none can be made, upstream
// traffic is pointed at closed loopback ports and a listener on the SOCKS5
// port stops the run), makes libFuzzer's artifact paths absolute, and builds
// the scratch directory in TMPDIR, removed again when the process exits
// normally (a crash leaves it to look at).
void EnterSandbox(int* argc, char*** argv);

// The scratch directory (absolute).
const std::string& ScratchDir();

// Makes the scratch directory the working directory for its lifetime.
class InScratch {
 public:
  InScratch();
  ~InScratch();
  InScratch(const InScratch&) = delete;
  InScratch& operator=(const InScratch&) = delete;

 private:
  int previous_;
};

}  // namespace tileproxy::fuzz
