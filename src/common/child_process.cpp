#include "common/child_process.h"

#include <gio/gio.h>

#include "common/errors.h"
#include "common/gobj.h"
#include "common/platform.h"

namespace halvorin {
namespace {

struct PipeState {
    int open_ops = 0;  // transfers still running
};

void splice_done(GObject* target, GAsyncResult* res, gpointer data) {
    // A read error ends that stream early; what arrived so far is kept.
    (void)g_output_stream_splice_finish(G_OUTPUT_STREAM(target), res, nullptr);
    --static_cast<PipeState*>(data)->open_ops;
}

void input_written(GObject* pipe, GAsyncResult* res, gpointer data) {
    // A child that ended (or closed its input) before reading everything is
    // not a failure of ours: its exit status tells what happened.
    (void)g_output_stream_write_all_finish(G_OUTPUT_STREAM(pipe), res, nullptr, nullptr);
    (void)g_output_stream_close(G_OUTPUT_STREAM(pipe), nullptr, nullptr);
    --static_cast<PipeState*>(data)->open_ops;
}

// Collects a pipe into memory until the child closes it.
GObjPtr<GOutputStream> collect(GInputStream* pipe, PipeState& state) {
    GObjPtr<GOutputStream> sink(g_memory_output_stream_new_resizable());
    ++state.open_ops;
    g_output_stream_splice_async(
        sink.get(), pipe,
        static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE |
                                              G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
        G_PRIORITY_DEFAULT, nullptr, splice_done, &state);
    return sink;
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv,
                      const std::optional<std::string>& stdin_bytes,
                      const std::filesystem::path& output) {
    std::vector<const char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);

    // Without input the child's standard input stays the null device.
    int flags = G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE;
    if (stdin_bytes) flags |= G_SUBPROCESS_FLAGS_STDIN_PIPE;

    // The input is written alongside the reads, on this thread; a child that
    // quits early must not take the whole program down with a broken pipe.
    platform::BrokenPipeGuard no_sigpipe;
    PrivateContext context;
    GErrorHolder err;
    GObjPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(static_cast<GSubprocessFlags>(flags)));
    platform::start_children_without_terminal(launcher.get());
    GObjPtr<GSubprocess> child(g_subprocess_launcher_spawnv(launcher.get(), args.data(), err.out()));
    if (!child) throw Error(err.message());
    platform::HelperChildGuard ends_with_us(g_subprocess_get_identifier(child.get()), output);

    PipeState state;
    GObjPtr<GOutputStream> out_sink = collect(g_subprocess_get_stdout_pipe(child.get()), state);
    GObjPtr<GOutputStream> err_sink = collect(g_subprocess_get_stderr_pipe(child.get()), state);
    if (stdin_bytes) {
        ++state.open_ops;
        g_output_stream_write_all_async(g_subprocess_get_stdin_pipe(child.get()), stdin_bytes->data(),
                                        stdin_bytes->size(), G_PRIORITY_DEFAULT, nullptr,
                                        input_written, &state);
    }
    // Ends when the child has closed both output pipes, normally by ending.
    while (state.open_ops > 0) g_main_context_iteration(context.get(), TRUE);

    GErrorHolder wait_err;
    const bool waited = g_subprocess_wait(child.get(), nullptr, wait_err.out());
    if (ends_with_us.ended()) throw InterruptedError("Hilfsprogramm beendet, weil das Programm endet");
    ChildResult result;
    if (waited) result.exited_ok = g_subprocess_get_successful(child.get());
    auto* mem = G_MEMORY_OUTPUT_STREAM(err_sink.get());
    if (const auto size = g_memory_output_stream_get_data_size(mem); size > 0)
        result.stderr_bytes.assign(static_cast<const char*>(g_memory_output_stream_get_data(mem)), size);
    return result;
}

}  // namespace halvorin
