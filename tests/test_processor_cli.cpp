// `mail-gateway --parse FILE` runs the parser on a file and prints the record
// as JSON, with the settings loaded as usual.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "processor_fixture.h"
#include "common/files.h"

TEST_F(ParserTest, ParseCommandPrintsTheRecordAsJson) {
    const auto downloads = app_.path() / "downloads";
    const auto config_file = app_.path() / "config.json";
    write_file(config_file, nlohmann::json{{"DOWNLOAD_DIR", halvorin::path_to_utf8(downloads)}}.dump());

    const ProgramRun run = run_gateway({"--parse", halvorin::path_to_utf8(fixture("related_start.eml"))}, config_file);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto json = nlohmann::ordered_json::parse(run.out);
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"subject", "from", "body", "attachments"}));
    EXPECT_EQ(json["subject"], "Related");
    EXPECT_EQ(json["from"], "a@example.org");
    EXPECT_EQ(json["body"], "Root€");
    const auto expected = nlohmann::json::array({halvorin::path_to_utf8(downloads / "first_1.gif"),
                                                 halvorin::path_to_utf8(downloads / "third_2.png")});
    EXPECT_EQ(json["attachments"], expected);
    EXPECT_EQ(file_bytes(downloads / "third_2.png"), "PNG");

    // A relative name counts from the folder the command was started in,
    // not from the program's folder that start-up switches to.
    const ProgramRun relative = run_gateway({"--parse", "related_start.eml"}, config_file,
                                            fixture("related_start.eml").parent_path());
    ASSERT_EQ(relative.exit_code, 0) << relative.err;
    EXPECT_EQ(nlohmann::json::parse(relative.out)["subject"], "Related");

    const ProgramRun missing = run_gateway({"--parse", halvorin::path_to_utf8(app_.path() / "fehlt.eml")}, config_file);
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;
}
