#pragma once

#include <QApplication>
#include <QProcess>
#include <QStringList>
#include <QWidget>

namespace nbd::test {

// The desktop's tray for the whole run ($NBD_TRAY_OWNER).
class DesktopTray
{
public:
    bool start()
    {
        m_process.start(qEnvironmentVariable("NBD_TRAY_OWNER"), QStringList{QStringLiteral("destroy")});
        return m_process.waitForStarted(10000) && m_process.waitForReadyRead(10000)
               && m_process.readLine().trimmed() == "ready";
    }
    ~DesktopTray()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

private:
    QProcess m_process;
};

// The icon Qt puts in the tray, a window of its own that takes the clicks.
inline QWidget *trayIconWindow()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QStringLiteral("QSystemTrayIconSys"))
            return widget;
    }
    return nullptr;
}

} // namespace nbd::test
