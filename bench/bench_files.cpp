// What the disk costs one message: its files written with a flush for each
// (as code outside a DurabilityBatch does) against one batch flushed at the
// end, in wall time, since a flush mostly waits for the disk; and the CPU of
// copying an attachment in the kernel against copying it through a buffer.
// Run: build/bench/bench_files  (TMPDIR chooses the disk it writes to)
#include <benchmark/benchmark.h>
#include <glib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/files.h"
#include "common/platform.h"

namespace fs = std::filesystem;
using halvorin::DurabilityBatch;

namespace {

fs::path g_dir;

std::string filler(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 4096) % 26);
    return s;
}

// About the mix of the end-to-end benchmark: the raw message, its PDF, one
// attachment the parser stores and the gateway copies, the meta file.
const std::string g_raw = filler(60 * 1024, 'a'), g_pdf = filler(25 * 1024, 'b'),
                  g_attachment = filler(200 * 1024, 'c'), g_meta = filler(300, 'd');

void write_message(int n, bool batched) {
    std::optional<DurabilityBatch> batch;
    if (batched) batch.emplace();
    const std::string id = std::to_string(n);
    const fs::path download = g_dir / "download", output = g_dir / "output";
    const fs::path stored = download / (id + "_rechnung.pdf");
    halvorin::atomic_write_file(stored, g_attachment);
    halvorin::atomic_write_file(output / (id + ".eml"), g_raw);
    halvorin::atomic_write_file(output / (id + ".pdf"), g_pdf);
    halvorin::copy_file_atomically(stored, output / (id + "_Anlage1.pdf"));
    halvorin::atomic_write_file(output / (id + ".meta.json"), g_meta);
    if (batched) {
        batch->flush();
    } else {
        halvorin::platform::sync_folder(download);
        halvorin::platform::sync_folder(output);
    }
}

void clear_folders() {
    for (const char* name : {"download", "output"}) {
        fs::remove_all(g_dir / name);
        fs::create_directories(g_dir / name);
    }
}

void BM_MessageFilesDurable(benchmark::State& state) {
    const bool batched = state.range(0) != 0;
    clear_folders();
    int n = 0;
    for (auto _ : state) write_message(++n, batched);
    clear_folders();
    state.SetLabel(batched ? "one flush per message" : "one flush per file");
}
BENCHMARK(BM_MessageFilesDurable)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The copy as it was before the kernel did it.
void copy_through_buffer(const fs::path& source, const fs::path& target) {
    const int in = halvorin::platform::open_for_reading(source);
    halvorin::NewFile out(target);
    std::string buffer(1 << 16, '\0');
    for (;;) {
        const std::size_t n = halvorin::platform::read_some(in, buffer.data(), buffer.size(), source);
        if (n == 0) break;
        out.write(std::string_view(buffer.data(), n));
    }
    out.copy_mode_and_times(in);
    halvorin::platform::close_file(in);
    out.commit();
}

void BM_CopyAttachment(benchmark::State& state) {
    const bool kernel = state.range(0) != 0;
    const fs::path source = g_dir / "source.bin", target = g_dir / "target.bin";
    halvorin::atomic_write_file(source, filler(2 << 20, 'e'));
    for (auto _ : state) {
        // The flush is the same either way and not what is measured here.
        DurabilityBatch batch;
        if (kernel) halvorin::copy_file_atomically(source, target);
        else copy_through_buffer(source, target);
        state.PauseTiming();
        batch.flush();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * (std::int64_t{2} << 20));
    state.SetLabel(kernel ? "in the kernel" : "through a buffer");
}
BENCHMARK(BM_CopyAttachment)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    std::string tmpl = (fs::path(g_get_tmp_dir()) / "halvorin-bench-files-XXXXXX").string();
    g_dir = g_mkdtemp(tmpl.data());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(g_dir);
    return 0;
}
