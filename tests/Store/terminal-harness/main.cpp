// Runs one command line in the workspace terminal and prints what it writes, then a line
// "--idle--" once it has finished, and stays until it is ended: a real process whose way of
// ending the terminal test chooses. Its standard input closing is its quit; a "d" read there
// drops the terminal as a closed window does, answered by a line "--dropped--".
// With "--lookup <shell>" it looks the host executable up through that login shell instead;
// with "--host <program>" it launches that program as the host and prints "--ready--" once the
// host has said where it listens.
#include "Connection/NBDProcessManager.h"
#include "Store/WorkspaceTerminalModel.h"

#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>

using namespace Qt::Literals::StringLiterals;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    auto owned = std::make_unique<nbd::WorkspaceTerminalModel>(QUrl::fromLocalFile(QDir::currentPath()));
    nbd::WorkspaceTerminalModel &model = *owned;
    model.setShell(u"/bin/sh"_s);
    QObject::connect(&model, &nbd::WorkspaceTerminalModel::recordsChanged, &model, [&model] {
        const nbd::TerminalRecord &record = model.records().last();
        if (record.kind == nbd::TerminalRecord::Kind::Output) {
            std::fputs(record.text.toLocal8Bit().constData(), stdout);
            std::fflush(stdout);
        }
    });
    QObject::connect(&model, &nbd::WorkspaceTerminalModel::runningChanged, &model, [](bool running) {
        if (!running) {
            std::fputs("--idle--\n", stdout);
            std::fflush(stdout);
        }
    });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&input, &owned] {
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
        } else if (byte == 'd' && owned) {
            owned.reset();
            std::fputs("--dropped--\n", stdout);
            std::fflush(stdout);
        }
    });
    nbd::NBDProcessManager manager;
    std::optional<QCoro::Task<std::optional<QString>>> lookup;
    std::optional<QCoro::Task<std::optional<QUrl>>> hostStart;
    if (argc > 2 && QByteArrayView(argv[1]) == "--host") {
        QObject::connect(&manager, &nbd::NBDProcessManager::phaseChanged, &manager, [&manager] {
            if (manager.phase().kind == nbd::NBDProcessManager::Phase::Kind::Running) {
                std::fputs("--ready--\n", stdout);
                std::fflush(stdout);
            }
        });
        hostStart.emplace(manager.start(QDir::currentPath(), QString::fromLocal8Bit(argv[2])));
    } else if (argc > 2 && QByteArrayView(argv[1]) == "--lookup") {
        manager.setLoginShell(QString::fromLocal8Bit(argv[2]));
        manager.setFixedLocations({});
        lookup.emplace(manager.locateExecutable(QString()));
    } else {
        model.execute(QString::fromLocal8Bit(argv[1]));
    }
    return app.exec();
}
