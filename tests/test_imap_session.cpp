#include <gtest/gtest.h>

#include "config.h"
#include "mail_client.h"
#include "support_dovecot.h"
#include "support_tmpdir.h"

TEST(Smoke, Starts) {
    TempDir app;
    config::startup(app.path());
    DovecotServer server;
    server.create_folder("Verarbeitet/Entwürfe");
    auto uid = server.append("INBOX", "Subject: x\n\nHallo\n");
    EXPECT_EQ(uid, 1u);
    auto msgs = server.messages("INBOX");
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].body, "Subject: x\r\n\r\nHallo\r\n");
    for (auto t : {Transport::ImplicitTls, Transport::Starttls, Transport::Plain}) {
        server.use_in_config(t);
        mail_client::MailClient c;
        EXPECT_EQ(c.processed_folder, "Verarbeitet");
        EXPECT_EQ(c.fetch_unseen().size(), 1u);
        c.close();
    }
    for (auto& f : server.folders()) printf("folder %s\n", f.c_str());
}
