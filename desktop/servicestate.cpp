#include "servicestate.h"

#include <QHostAddress>

namespace desktop {

bool usableHost(const QString& host)
{
    return !QHostAddress(host).isNull();
}

ServiceControls serviceControls(const ServiceFlags& flags)
{
    ServiceControls controls;
    if (flags.heldElsewhere) {
        // Nothing here acts on that service; every control stays off.
        controls.toggleText = QStringLiteral("由另一个服务接收");
        controls.endpointText = QStringLiteral("连接信息以正在接收的那个服务为准");
        return controls;
    }
    controls.toggleEnabled = flags.receiverReady && !flags.serviceBusy;
    if (!flags.receiverReady)
        controls.toggleText = QStringLiteral("正在准备服务…");
    else if (flags.serviceBusy && flags.serviceWanted && flags.listening)
        controls.toggleText = QStringLiteral("正在重启…");
    else if (flags.serviceBusy && flags.serviceWanted)
        controls.toggleText = QStringLiteral("正在启动…");
    else if (flags.serviceBusy)
        controls.toggleText = QStringLiteral("正在停止…");
    else if (flags.listening)
        controls.toggleText = QStringLiteral("停止服务");
    else
        controls.toggleText = QStringLiteral("启动服务");

    // Until the Receiver is ready the directory may belong to a running service (a console
    // holding the lock): nothing here may change its settings under it.
    controls.settingsEnabled = flags.receiverReady && !flags.serviceBusy;
    controls.codeEnabled = flags.receiverReady;

    const bool usable = flags.listening && !flags.serviceBusy;
    const bool hostUsable = usableHost(flags.serviceHost);
    controls.qrEnabled = usable && hostUsable;
    if (usable && hostUsable)
        controls.endpointText = QStringLiteral("IP %1 · 端口 %2 · 使用连接码配对")
                                    .arg(flags.serviceHost, QString::number(flags.servicePort));
    else if (usable)
        controls.endpointText =
            QStringLiteral("端口 %1 · 尚未找到局域网 IP，请刷新网卡").arg(flags.servicePort);
    else if (flags.serviceBusy)
        controls.endpointText = QStringLiteral("正在更新服务，请稍候…");
    else
        controls.endpointText = QStringLiteral("服务停止期间仍可整理和导入本地资料");
    return controls;
}

} // namespace desktop
