// libFuzzer target: any byte string is accepted or rejected by
// GraphEngine::load, never a crash or a leak. An accepted graph is also
// cloned and run through a few tail-convolution blocks.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "graphkit/seed_graphs.h"
#include "engine/graph_engine.h"
#include "graphkit/graph_writer.h"

namespace {

using namespace corvane::graphkit;

std::filesystem::path g_corpus;

void remove_corpus() {
  std::error_code ec;
  std::filesystem::remove_all(g_corpus, ec);
}

}  // namespace

// Writes the seed descriptions into a fresh corpus folder and hands it to
// libFuzzer as its corpus argument; the folder is removed at exit.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  std::string pattern = (std::filesystem::temp_directory_path() / "fuzz_load_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 0;
  g_corpus = pattern;
  int n = 0;
  for (const GraphDescription& d : corvane::fuzz::seed_graphs()) {
    const std::vector<std::uint8_t> bytes = serialize(d);
    std::ofstream(g_corpus / ("seed" + std::to_string(n++)), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  std::atexit(remove_corpus);
  static std::vector<char*> args;
  static std::string corpus_arg = g_corpus.string();
  args.assign(*argv, *argv + *argc);
  args.push_back(corpus_arg.data());
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Engine storage is large; reuse it across inputs (init does not read it).
  static void* const engine_storage = ::operator new(sizeof(corvane::GraphEngine));
  static void* const copy_storage = ::operator new(sizeof(corvane::GraphEngine));
  auto* engine = static_cast<corvane::GraphEngine*>(engine_storage);
  corvane::GraphEngine::init(engine);
  if (engine->load(data, size)) {
    auto* copy = static_cast<corvane::GraphEngine*>(copy_storage);
    corvane::GraphEngine::clone(copy, *engine);
    if (copy->max_partitions != 0) {
      for (int i = 0; i < copy->inputs; ++i)
        for (int n = 0; n < 128; ++n) copy->input_block[i][n] = (n % 7) * 0.1;
      for (int b = 0; b < 3; ++b) copy->convolve_block();
    }
    (void)copy->latency();
    copy->destroy();
  }
  engine->destroy();
  return 0;
}
