/*
 * Prepares the QApplication before any window exists: prepare_application sets the program's name
 * and desktop file name, then calls install_german_translations and ignores its result, so missing
 * translations never stop startup.
 */
#include "gui/application.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <spdlog/spdlog.h>

namespace gui {

bool install_german_translations(QCoreApplication& app) {
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // Parented to the application, so Qt deletes the translator with it; a translator that fails
    // to load is never installed and is deleted at once.
    auto* translator = new QTranslator(&app);
    if (!translator->load(QStringLiteral("qtbase_de"), folder)) {
        delete translator;
        spdlog::warn("Qt-Übersetzungen nicht gefunden (qtbase_de in {}); Standarddialoge bleiben englisch",
                     folder.toStdString());
        return false;
    }
    QCoreApplication::installTranslator(translator);
    // Dates and numbers in Qt's dialogs (the file chooser's columns) in German too.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    return true;
}

void prepare_application(QCoreApplication& app) {
    QCoreApplication::setApplicationName(QStringLiteral("Halvorin Mail Connector"));
    // The installed entry is halvorin-mail-connector.desktop.
    QGuiApplication::setDesktopFileName(QStringLiteral("halvorin-mail-connector"));
    install_german_translations(app);
}

}  // namespace gui
