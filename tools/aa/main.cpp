// aa: makes, lists, unpacks and converts archive streams (raw "AA01" entries, or "pbze" compressed).
// Success is exit status 0 with nothing on standard error; a failure exits non-zero with one line on
// standard error that names the path and the system's error words. See options.h for the command lines.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "byte_io.h"
#include "entry_reader.h"
#include "extractor.h"
#include "listing.h"
#include "options.h"
#include "stream_codec.h"
#include "tree_writer.h"

namespace tessary::aatool {
namespace {

constexpr size_t kIoBuffer = size_t(4) << 20;

// Hands every byte read from in on to out as well.
class TeeSource final : public Source {
 public:
  TeeSource(Source& in, Sink& out) : in_(in), out_(out) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    size_t n = TRY(in_.read(buf));
    TRY_VOID(out_.write({buf.data(), n}));
    return n;
  }

 private:
  Source& in_;
  Sink& out_;
};

// Copies the stream entry by entry, so that it is checked as list and extract check it.
Status copy_entries(Source& in, Sink& out) {
  TeeSource tee(in, out);
  EntryReader reader(tee);
  while (TRY(reader.next())) {
  }
  return out.finish();
}

// Writes into fd, compressing when asked; finish() of the returned chain is finish() of both.
class Output {
 public:
  Output(int fd, std::string name) : file_(fd, std::move(name), kIoBuffer) {}
  Status open(bool compress, const Options& o) {
    if (compress) compressor_ = TRY(compressing_sink(file_, o.block_size, o.threads));
    return {};
  }
  Sink& sink() { return compressor_ ? *compressor_ : static_cast<Sink&>(file_); }
  Status finish() {
    if (compressor_) TRY_VOID(compressor_->finish());
    return file_.finish();
  }

 private:
  FdSink file_;
  std::unique_ptr<Sink> compressor_;
};

// A sink whose finish() leaves the final flush to its owner.
class Borrowed final : public Sink {
 public:
  explicit Borrowed(Sink& s) : s_(s) {}
  Status write(std::span<const uint8_t> d) override { return s_.write(d); }
  Status finish() override { return {}; }

 private:
  Sink& s_;
};

Status run(const Options& o) {
  FdSource stdin_source(STDIN_FILENO, "standard input", kIoBuffer);
  switch (o.verb) {
    case Verb::Archive: {
      int fd = STDOUT_FILENO;
      std::string name = "standard output";
      if (o.output) {
        fd = ::open(o.output->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return sys_fail(shown(*o.output));
        name = shown(*o.output);
      }
      Output out(fd, name);
      TRY_VOID(out.open(o.compress, o));
      Borrowed sink(out.sink());
      TRY_VOID(write_archive(o, sink));
      TRY_VOID(out.finish());
      if (o.output && ::close(fd) != 0) return sys_fail(name);
      return {};
    }
    case Verb::List: {
      auto in = TRY(open_input(stdin_source, 0));
      FdSink out(STDOUT_FILENO, "standard output");
      return list_archive(*in, out);
    }
    case Verb::Extract: {
      auto in = TRY(open_input(stdin_source, 0));
      return extract_archive(*in, o.dir);
    }
    case Verb::Convert: {
      auto in = TRY(open_input(stdin_source, o.threads));
      Output out(STDOUT_FILENO, "standard output");
      TRY_VOID(out.open(o.compress, o));
      Borrowed sink(out.sink());
      TRY_VOID(copy_entries(*in, sink));
      return out.finish();
    }
  }
  return {};
}

void report(const std::string& error) {
  std::string line = "aa: " + error;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  line += '\n';
  (void)write_all(STDERR_FILENO, {reinterpret_cast<const uint8_t*>(line.data()), line.size()},
                  "standard error");
}

}  // namespace
}  // namespace tessary::aatool

int main(int argc, char** argv) {
  using namespace tessary::aatool;
  // One descriptor stays open per folder level of a deep tree.
  if (struct rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = parse_options(args);
  if (!options) {
    report(options.error());
    return 2;
  }
  try {
    if (auto r = run(*options); !r) {
      report(r.error());
      return 1;
    }
  } catch (const std::bad_alloc&) {
    report("out of memory");
    return 1;
  }
  return 0;
}
