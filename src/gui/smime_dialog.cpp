/*
 * Builds a non-modal S/MIME settings dialog over the main window, with a decrypt check box, two
 * file rows that each have a chooser button, a starred passphrase field and a close button. Every
 * field is bound to the window's value holders, so edits land there as they are typed and every
 * open dialog shows the same values. The dialog deletes itself on close.
 */
#include "gui/smime_dialog.h"

#include <QCheckBox>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/main_window.h"
#include "gui/actions.h"
#include "gui/widgets.h"

namespace gui {

QDialog* open_smime_dialog(MailGUI& window) {
    // Parented to the main window's root, so it stays with that window.
    auto* dialog = new QDialog(window.root);
    dialog->setObjectName(QStringLiteral("smime_dialog"));
    // The returned pointer dangles once the user closes the dialog.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("S/MIME Einstellungen"));
    dialog->setModal(false);

    auto* outer = new QVBoxLayout(dialog);
    // The grid brings its own 12-pixel margins, so the outer layout adds only the space below the
    // close button.
    outer->setContentsMargins(0, 0, 0, 12);
    outer->setSpacing(0);
    // Neither direction can be resized: the dialog keeps its natural size.
    outer->setSizeConstraint(QLayout::SetFixedSize);

    auto* grid = new QGridLayout;
    grid->setContentsMargins(12, 12, 12, 12);
    grid->setHorizontalSpacing(8);
    // Column 1, the fields, takes all spare width; labels and buttons keep their hints.
    grid->setColumnStretch(1, 1);
    outer->addLayout(grid);

    auto* decrypt = new QCheckBox(QStringLiteral("S/MIME E-Mails &entschlüsseln"), dialog);
    decrypt->setObjectName(QStringLiteral("decrypt_smime"));
    bind(decrypt, window.decrypt_smime);
    grid->addWidget(decrypt, 0, 0, 1, 3, Qt::AlignLeft | Qt::AlignTop);
    // Ten pixels beyond the box's own height set row 0 apart from the file rows.
    grid->setRowMinimumHeight(0, decrypt->sizeHint().height() + 10);

    // Captures grid and dialog by reference; it is called only below, while both exist.
    auto file_row = [&](int row, const QString& label, const char* name, TextValue* value,
                        const QString& title) {
        auto* field = new CharLineEdit(40, dialog);
        grid->addWidget(make_buddy_label(label, field, dialog), row, 0);
        field->setObjectName(QString::fromLatin1(name));
        bind(field, value);
        grid->addWidget(field, row, 1);
        auto* button = make_dots_button(dialog);
        // The button's object name is the field's plus a suffix, e.g. "smime_cert_file_button".
        button->setObjectName(QString::fromLatin1(name) + QStringLiteral("_button"));
        grid->addWidget(button, row, 2);
        QObject::connect(button, &QPushButton::clicked, &window,
                         [w = &window, value, title, back = QPointer<QDialog>(dialog)]() {
            run_guarded("choose_file", [w, value, title]() { w->choose_file(value, title); });
            // The chooser belongs to the main window; the user was working here.
            if (back) {
                back->raise();
                back->activateWindow();
            }
        });
    };
    file_row(1, QStringLiteral("&Zertifikat (Empfänger)"), "smime_cert_file", window.smime_cert_file,
             QStringLiteral("Zertifikat auswählen"));
    file_row(2, QStringLiteral("&Privater Schlüssel"), "smime_key_file", window.smime_key_file,
             QStringLiteral("Schlüsseldatei auswählen"));

    auto* passphrase = new CharLineEdit(40, dialog);
    grid->addWidget(make_buddy_label(QStringLiteral("Schlüssel-P&assphrase"), passphrase, dialog), 3, 0);
    passphrase->setObjectName(QStringLiteral("smime_key_passphrase"));
    passphrase->mask_with_stars();
    bind(passphrase, window.smime_key_passphrase);
    // No chooser button here, so the field spans columns 1 and 2.
    grid->addWidget(passphrase, 3, 1, 1, 2);

    grid->addWidget(
        make_hint(QStringLiteral("Passphrase wird nur gespeichert, wenn 'Passwort speichern' aktiviert ist."),
                  8, dialog),
        4, 0, 1, 3, Qt::AlignLeft);

    auto* close = new QPushButton(QStringLiteral("&Schließen"), dialog);
    close->setObjectName(QStringLiteral("close_button"));
    // Enter after typing the passphrase closes the dialog; it never opens a chooser.
    close->setDefault(true);
    outer->addWidget(close, 0, Qt::AlignHCenter);
    // What was typed is already in the holders: closing only closes.
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::close);

    // Shown without exec, so this returns at once and the main window stays usable.
    dialog->show();
    return dialog;
}

}  // namespace gui
