// MailGUI's construction: the main window's five rows, the value holders and
// their bindings, the log pane's sink; its actions and sign-in hand over to
// WindowActions (actions.cpp) and SignInFlow (sign_in.cpp).
#include "gui/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <spdlog/spdlog.h>

#include "config/config.h"
#include "gateway/log.h"
#include "gui/actions.h"
#include "gui/icon.h"
#include "gui/log_pane_sink.h"
#include "gui/sign_in.h"
#include "gui/smime_dialog.h"
#include "gui/widgets.h"
#include "common/log_format.h"

using config::Key;

namespace gui {

BoolValue::BoolValue(bool value, QObject* parent) : QObject(parent), value_(value) {}
// Emits only on a real change; this check is what ends the two-way round trip in bind.
void BoolValue::set(bool value) {
    if (value == value_) return;
    value_ = value;
    Q_EMIT changed(value_);
}

TextValue::TextValue(QString value, QObject* parent) : QObject(parent), value_(std::move(value)) {}
// Same rule as BoolValue::set: an equal text is neither stored again nor announced.
void TextValue::set(const QString& value) {
    if (value == value_) return;
    value_ = value;
    Q_EMIT changed(value_);
}

// The box first takes the holder's value, then each side follows the other. Example: the user
// ticks the box, toggled(true) calls set(true), which emits changed(true); the lambda sees the box
// already checked and does nothing, so the loop stops after one step.
void bind(QCheckBox* box, BoolValue* value) {
    box->setChecked(value->get());
    QObject::connect(box, &QCheckBox::toggled, value, &BoolValue::set);
    QObject::connect(value, &BoolValue::changed, box, [box](bool v) {
        if (box->isChecked() != v) box->setChecked(v);
    });
}

// Like the checkbox bind: typing calls set, and set's changed signal returns to the field; the
// comparison keeps the field from being rewritten with the text it already holds.
void bind(QLineEdit* field, TextValue* value) {
    field->setText(value->get());
    QObject::connect(field, &QLineEdit::textChanged, value, &TextValue::set);
    QObject::connect(value, &TextValue::changed, field, [field](const QString& v) {
        if (field->text() != v) field->setText(v);
    });
}

// --- construction ---

namespace {

// Reads the current Config values as the fields' starting texts; number_of turns the stored
// integer into decimal text.
QString text_of(Key key) { return QString::fromStdString(config::get_string(key)); }
QString number_of(Key key) { return QString::number(config::get_int(key)); }

// The grid of a form group: labels in column 0, fields widening in column 1.
QGridLayout* form_grid(QGroupBox* group, int vertical_margin, int row_spacing) {
    // Built with the group as parent, so the grid becomes the group's layout; add_folder_row
    // relies on this when it reads parent->layout() back as a QGridLayout.
    auto* grid = new QGridLayout(group);
    grid->setContentsMargins(5, vertical_margin, 5, vertical_margin);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(row_spacing);
    // Only column 1 stretches, so the labels keep their natural width and the fields take all the
    // extra width.
    grid->setColumnStretch(1, 1);
    return grid;
}

// One form row: its label (with the mnemonic that focuses the field) in
// column 0 and a new field `chars` characters wide, named `name`, holding
// `value`; the caller places the field.
CharLineEdit* labelled_field(QGridLayout* grid, QWidget* parent, int row, const QString& label, const char* name,
                             int chars, const QString& value) {
    auto* edit = new CharLineEdit(chars, parent);
    // The label is the field's buddy, so its mnemonic moves focus to the field; column 1 is left
    // to the caller so each group can choose stretching or a fixed width.
    grid->addWidget(make_buddy_label(label, edit, parent), row, 0);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setText(value);
    return edit;
}

}  // namespace

MailGUI::MailGUI(QMainWindow* root_window)
    : root(root_window),
      post_(std::make_shared<PostTarget>()),
      actions_(std::make_unique<WindowActions>(*this)),
      sign_in_flow_(std::make_unique<SignInFlow>(*this)) {
    // Workers hold the shared PostTarget, not the window; target points here until the destructor
    // clears it under the same mutex.
    post_->target = this;
    // The dialogs are held as callables bound to root, and the actions call these rather than the
    // dialog functions directly.
    show_message = [this](MessageKind kind, const QString& title, const QString& text) {
        message_box(root, kind, title, text);
    };
    ask_folder = [this](const QString& title, const QString& start) { return folder_dialog(root, title, start); };
    ask_file = [this](const QString& title, const QString& start) { return file_dialog(root, title, start); };
    ask_close = [this]() { return close_question(root); };

    root->setWindowTitle(QStringLiteral("Halvorin Mail Connector 1.1"));
    // The sizes the window is designed for; a smaller screen cuts them down,
    // the log pane giving way first, so the status line is never off screen.
    fit_to_screen(root, QSize(940, 820), QSize(860, 680));
    apply_window_icon(root);

    // The S/MIME values live as long as the window, whether or not a dialog shows them.
    decrypt_smime = new BoolValue(config::get_bool(Key::DECRYPT_SMIME), this);
    smime_cert_file = new TextValue(text_of(Key::SMIME_CERT_FILE), this);
    smime_key_file = new TextValue(text_of(Key::SMIME_KEY_FILE), this);
    smime_key_passphrase = new TextValue(text_of(Key::SMIME_KEY_PASSPHRASE), this);

    auto* central = new QWidget(root);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(8);

    // The configuration and folder groups go into this band and are added to the column without
    // stretch.
    auto* band = new BandLayout(10);
    build_config_group(central, band);
    build_folder_group(central, band);
    column->addLayout(band, 0);
    build_options_group(central, column);
    build_action_row(central, column);

    auto* log_group = new QGroupBox(QStringLiteral("Log"), central);
    auto* log_layout = new QVBoxLayout(log_group);
    auto* pane = new LogPane(18, log_group);
    pane->setObjectName(QStringLiteral("log_text"));
    pane->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    pane->setWordWrapMode(QTextOption::WordWrap);
    pane->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log_text = pane;
    log_layout->addWidget(pane);
    // The log group is the only item added to the column with stretch 1, so it alone takes any
    // extra height.
    column->addWidget(log_group, 1);

    // The first status line says "Idle" with the configuration file in use; the label below
    // follows status_text through the connection, so set_status only has to change the value.
    status_text = new TextValue(build_status_text(QStringLiteral("Idle")), this);
    status = new QLabel(status_text->get(), central);
    status->setObjectName(QStringLiteral("status"));
    status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // A long configuration path must not widen the window.
    status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    connect(status_text, &TextValue::changed, status, &QLabel::setText);
    column->addWidget(status, 0);

    root->setCentralWidget(central);
    // Lets eventFilter see the root window's Close events before Qt closes the window.
    root->installEventFilter(this);
    // Done last because the sink is given log_text, which must exist by then.
    attach_log_pane_sink();
}

// Clearing the target first, under the lock, means anything posting through post_ after this point
// finds no window.
MailGUI::~MailGUI() {
    {
        std::lock_guard lock(post_->mutex);
        post_->target = nullptr;
    }
    // A sign-in still waiting for the browser ends with the window.
    sign_in_flow_->cancel();
    // Only a sink this window attached or took over is pointed away; a private sink from the third
    // case of attach_log_pane_sink was never added to the logger.
    if (handler_attached_) log_pane_sink->set_text_widget(nullptr);
    // A test still running at destruction leaves an override cursor in place, so it is restored
    // here.
    if (actions_->is_testing()) QApplication::restoreOverrideCursor();
}

// Keeps one LogPaneSink in the process logger. For the first window none exists, so a new sink is
// added. A later window whose predecessor is gone finds the sink with no pane and takes it over. A
// window opened while another pane is still attached gets its own sink that is not added to the
// logger, so its pane receives no lines and handler_attached_ stays false.
void MailGUI::attach_log_pane_sink() {
    auto logger = gateway::process_log();
    std::shared_ptr<LogPaneSink> existing;
    for (const auto& sink : logger->sinks()) {
        if (auto handler = std::dynamic_pointer_cast<LogPaneSink>(sink)) {
            existing = handler;
            break;
        }
    }
    if (!existing) {
        log_pane_sink = std::make_shared<LogPaneSink>(log_text);
        logger->sinks().push_back(log_pane_sink);
        handler_attached_ = true;
    } else if (!existing->has_text_widget()) {
        // The pane of an earlier window that is gone: this window takes it over.
        existing->set_text_widget(log_text);
        log_pane_sink = existing;
        handler_attached_ = true;
    } else {
        log_pane_sink = std::make_shared<LogPaneSink>(log_text);
    }
}

void MailGUI::build_config_group(QWidget* central, QLayout* band) {
    auto* group = new QGroupBox(QStringLiteral("Konfiguration"), central);
    auto* grid = form_grid(group, 3, 6);

    // Stretching fields fill column 1; the others, port and polling, keep the width of their
    // character count and sit at the left.
    auto field = [&](int row, const QString& label, const char* name, int chars, bool stretch,
                     const QString& value) {
        auto* edit = labelled_field(grid, group, row, label, name, chars, value);
        if (stretch) {
            grid->addWidget(edit, row, 1);
        } else {
            edit->fix_width();
            grid->addWidget(edit, row, 1, Qt::AlignLeft);
        }
        return edit;
    };
    // The checkbox spans both columns because it carries its own label.
    auto check = [&](int row, const QString& label, const char* name, BoolValue* value) {
        auto* box = new QCheckBox(label, group);
        box->setObjectName(QString::fromLatin1(name));
        bind(box, value);
        grid->addWidget(box, row, 0, 1, 2, Qt::AlignLeft);
    };

    // The holders must exist before the check calls below bind them.
    use_ssl = new BoolValue(config::get_bool(Key::IMAP_USE_SSL), this);
    use_starttls = new BoolValue(config::get_bool(Key::IMAP_STARTTLS), this);
    server = field(0, QStringLiteral("IMAP Se&rver"), "server", 38, true, text_of(Key::IMAP_SERVER));
    port = field(1, QStringLiteral("&Port"), "port", 10, false, number_of(Key::IMAP_PORT));
    user = field(2, QStringLiteral("Benut&zer"), "user", 38, true, text_of(Key::IMAP_USER));
    password = field(4, QStringLiteral("P&asswort"), "password", 38, true, text_of(Key::IMAP_PASSWORD));
    // password is stored as a QLineEdit but was made by labelled_field as a CharLineEdit, so the
    // downcast holds.
    static_cast<CharLineEdit*>(password)->mask_with_stars();
    // Hands rows 3 and 4 of the same grid to the sign-in flow; row 3 is left free for it by the
    // fields above.
    sign_in_flow_->build_login_row(grid, 3, 4);
    check(5, QStringLiteral("IMAP SSL verwe&nden"), "use_ssl", use_ssl);
    check(6, QStringLiteral("IMAP STARTTLS &verwenden"), "use_starttls", use_starttls);
    imap_folder = field(7, QStringLiteral("IMAP &Eingang"), "imap_folder", 38, true, text_of(Key::IMAP_FOLDER));
    processed_folder = field(8, QStringLiteral("IMAP verar&beitet"), "processed_folder", 38, true,
                             text_of(Key::PROCESSED_FOLDER));
    poll = field(9, QStringLiteral("Pollin&g (Sek.)"), "poll", 10, false, number_of(Key::POLL_INTERVAL));
    band->addWidget(group);
}

// Must run after form_grid has given the group its grid layout. The field stretches in column 1,
// and the dots button in column 2 runs choose_folder for this field under run_guarded, so an error
// leaves the event loop running.
QLineEdit* MailGUI::add_folder_row(QGroupBox* parent, int row, const QString& label, const char* name,
                                   const QString& initial) {
    auto* grid = static_cast<QGridLayout*>(parent->layout());
    auto* field = labelled_field(grid, parent, row, label, name, 38, initial);
    grid->addWidget(field, row, 1);
    auto* button = make_dots_button(parent);
    grid->addWidget(button, row, 2);
    connect(button, &QPushButton::clicked, this,
            [this, field]() { run_guarded("choose_folder", [this, field]() { choose_folder(field); }); });
    return field;
}

void MailGUI::build_folder_group(QWidget* central, QLayout* band) {
    auto* group = new QGroupBox(QStringLiteral("Ordner"), central);
    auto* grid = form_grid(group, 4, 8);
    data_dir = add_folder_row(group, 0, QStringLiteral("&Data"), "data_dir", text_of(Key::DATA_DIR));
    download_dir = add_folder_row(group, 1, QStringLiteral("Do&wnload"), "download_dir", text_of(Key::DOWNLOAD_DIR));
    output_dir = add_folder_row(group, 2, QStringLiteral("O&utput"), "output_dir", text_of(Key::OUTPUT_DIR));
    input_dir = add_folder_row(group, 3, QStringLiteral("&Input"), "input_dir", text_of(Key::INPUT_DIR));
    // The hint spans all three columns, below the four folder rows.
    grid->addWidget(make_hint(QStringLiteral("Hinweis: config.json und relative Pfade liegen neben der EXE."),
                              8, group),
                    4, 0, 1, 3, Qt::AlignLeft);
    // The rows keep their natural height; any extra height of the band goes below them.
    grid->setRowStretch(5, 1);
    band->addWidget(group);
}

void MailGUI::build_options_group(QWidget* central, QVBoxLayout* column) {
    auto* group = new QGroupBox(QStringLiteral("Optionen"), central);
    auto* grid = new QGridLayout(group);
    grid->setContentsMargins(5, 2, 5, 2);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(4);
    // Each entry points at the member to fill, so the loop below creates, stores and binds every
    // holder in one pass.
    struct Option {
        BoolValue** value;
        Key key;
        const char* name;
        QString label;
    };
    const Option options[] = {
        {&save_eml, Key::SAVE_EML, "save_eml", QStringLiteral("EML im Output speichern")},
        {&save_pdf, Key::SAVE_PDF, "save_pdf", QStringLiteral("PDF im Output erzeugen")},
        {&save_meta, Key::SAVE_META, "save_meta", QStringLiteral("Meta-Datei im Output erzeugen")},
        {&save_attachments, Key::SAVE_ATTACHMENTS, "save_attachments",
         QStringLiteral("Anhänge im Output speichern")},
        {&copy_to_input, Key::COPY_OUTPUT_TO_INPUT_DIR, "copy_to_input",
         QStringLiteral("Zusätzlich nach Input kopieren")},
        {&save_password, Key::SAVE_PASSWORD, "save_password",
         QStringLiteral("Passwort speichern (verschlüsselt)")},
    };
    // The bound 6 matches the six entries. i / 3 and i % 3 give two rows of three; for example, i
    // = 4 (copy_to_input) goes to row 1, column 1.
    for (int i = 0; i < 6; ++i) {
        *options[i].value = new BoolValue(config::get_bool(options[i].key), this);
        auto* box = new QCheckBox(options[i].label, group);
        box->setObjectName(QString::fromLatin1(options[i].name));
        bind(box, *options[i].value);
        grid->addWidget(box, i / 3, i % 3, Qt::AlignLeft);
    }
    // Equal stretch keeps the three option columns the same width.
    for (int c = 0; c < 3; ++c) grid->setColumnStretch(c, 1);
    column->addWidget(group, 0);
}

void MailGUI::build_action_row(QWidget* central, QVBoxLayout* column) {
    auto* row = new QGridLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setHorizontalSpacing(12);
    // Each button runs its action under run_guarded with its object name as the action's label;
    // the column decides the visible order, the order of creation decides focus.
    auto button = [&](const QString& text, const char* name, int col, void (MailGUI::*action)()) {
        auto* b = new QPushButton(text, central);
        b->setObjectName(QString::fromLatin1(name));
        row->addWidget(b, 0, col);
        connect(b, &QPushButton::clicked, this, [this, name, action]() {
            run_guarded(name, [this, action]() { (this->*action)(); });
        });
        return b;
    };
    start_btn = button(QStringLiteral("&Start"), "start_btn", 0, &MailGUI::start);
    stop_btn = button(QStringLiteral("St&op"), "stop_btn", 1, &MailGUI::stop);
    save_btn = button(QStringLiteral("&Konfiguration speichern"), "save_btn", 2, &MailGUI::save_config);
    // Made before the test and clear buttons (focus order), shown last.
    smime_btn = button(QStringLiteral("S/&MIME Einstellungen"), "smime_btn", 5, &MailGUI::open_smime_dialog);
    test_btn = button(QStringLiteral("&Test Verbindung"), "test_btn", 3, &MailGUI::test_connection);
    clear_btn = button(QStringLiteral("&Log löschen"), "clear_btn", 4, &MailGUI::clear_log);
    requeue_btn = button(QStringLiteral("&Fehlgeschlagene erneut verarbeiten"), "requeue_btn", 6,
                         &MailGUI::requeue_failed);
    // The empty stretching column 7 keeps the buttons packed at the left.
    row->setColumnStretch(7, 1);
    column->addLayout(row, 0);
}

QDialog* MailGUI::open_smime_settings() { return gui::open_smime_dialog(*this); }

// Only a Close on root is checked. When refuse_close asks for the close to be refused, the event
// is ignored and consumed, so the window stays open; any other event takes the normal path.
bool MailGUI::eventFilter(QObject* watched, QEvent* event) {
    if (watched == root && event->type() == QEvent::Close && actions_->refuse_close()) {
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

// These forward to the free functions and to WindowActions' static worker, so callers can reach
// them through MailGUI.
QString MailGUI::build_status_text(const QString& state) { return gui::build_status_text(state); }
QString MailGUI::build_status_text(const QString& state, const QString& config_file) {
    return gui::build_status_text(state, config_file);
}
QString MailGUI::loop_state_text(const gateway::LoopStatus& status) { return gui::loop_state_text(status); }
void MailGUI::run_worker(std::shared_ptr<PostTarget> post) { WindowActions::run_worker(std::move(post)); }

// Each window action is forwarded to the WindowActions object the window owns.
void MailGUI::set_status(const QString& text) { actions_->set_status(text); }
void MailGUI::apply_config() { actions_->apply_config(); }
void MailGUI::save_config() { actions_->save_config(); }
void MailGUI::start() { actions_->start(); }
void MailGUI::stop() { actions_->stop(); }
void MailGUI::test_connection() { actions_->test_connection(); }
bool MailGUI::is_testing() const { return actions_->is_testing(); }
// Empties only the pane's text; the logger and its other sinks are not touched.
void MailGUI::clear_log() { log_text->clear(); }
void MailGUI::requeue_failed() { actions_->requeue_failed(); }
void MailGUI::choose_folder(QLineEdit* field) { actions_->choose_folder(field); }
void MailGUI::choose_file(TextValue* value, const QString& title) { actions_->choose_file(value, title); }

// The sign-in steps are forwarded to the SignInFlow the window owns.
void MailGUI::sign_in() { sign_in_flow_->sign_in(); }
void MailGUI::show_login_fields() { sign_in_flow_->show_login_fields(); }
void MailGUI::apply_login_choice() { sign_in_flow_->apply_login_choice(); }

}  // namespace gui
