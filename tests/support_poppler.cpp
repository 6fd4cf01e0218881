#include "support_poppler.h"

#include <glib.h>
#include <gtest/gtest.h>

#include "common/gobj.h"

std::string run_tool(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    halvorin::GErrorHolder error;
    const bool ok = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                 nullptr, &out, &err, &status, error.out());
    halvorin::GCharPtr out_owner(out), err_owner(err);
    EXPECT_TRUE(ok) << error.message();
    EXPECT_TRUE(ok && g_spawn_check_wait_status(status, nullptr)) << args[0] << ": " << (err ? err : "");
    return out ? out : "";
}
