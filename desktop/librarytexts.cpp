/*
 * Turns plain values and detail records into the display strings of the library page, the detail
 * dialog and the export commands. Each function reads only its arguments and the constants from
 * the header, and keeps no state between calls.
 */
#include "librarytexts.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace desktop {

// Only an empty key gets the placeholder; any other unknown key is returned unchanged.
QString platformLabel(const QString& platform)
{
    if (platform == QLatin1String("pinduoduo"))
        return QStringLiteral("拼多多");
    if (platform == QLatin1String("taobao"))
        return QStringLiteral("淘宝");
    if (platform == QLatin1String("douyin"))
        return QStringLiteral("抖音");
    if (platform.isEmpty())
        return QStringLiteral("未知平台");
    return platform;
}

QString captureTime(qint64 milliseconds)
{
    return QDateTime::fromMSecsSinceEpoch(milliseconds)
        .toLocalTime()
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Integer division gives the 1-based page: offset 200 with pageSize 100 shows page 3, and an
// offset inside a page rounds down.
QString pageLabelText(qint32 offset, qint64 filtered)
{
    return QStringLiteral("第 %1 页 / 共 %2 条")
        .arg(QString::number(offset / pageSize + 1), QString::number(filtered));
}

QString librarySummaryText(qint64 total, qint64 goods, qint64 filtered)
{
    return QStringLiteral("共 %1 条记录 / %2 件商品 · 当前筛选 %3 条；双击可看详情")
        .arg(QString::number(total), QString::number(goods), QString::number(filtered));
}

QString exportFileName(const QDateTime& now)
{
    return QStringLiteral("Tavolin-商品资料_") + now.toString(QStringLiteral("yyyyMMdd_HHmmss")) +
           QStringLiteral(".zip");
}

// The check ignores case, so "a.ZIP" is kept and "a" becomes "a.zip".
QString withZipSuffix(const QString& path)
{
    if (path.endsWith(QLatin1String(".zip"), Qt::CaseInsensitive))
        return path;
    return path + QStringLiteral(".zip");
}

QString detailOverview(const QJsonObject& record)
{
    const QJsonObject product = record.value(QStringLiteral("product")).toObject();
    // A missing "product" or "sku" gives an empty array, so the count shows 0.
    const qsizetype skuCount = product.value(QStringLiteral("sku")).toArray().size();
    // An absent, null or non-string description shows the fallback text instead.
    const QJsonValue description =
        product.value(QStringLiteral("goods")).toObject().value(QStringLiteral("goods_desc"));
    // All five at once: a title or description holding "%3" must show as it is stored.
    return QStringLiteral(
               "商品名称：%1\n商品编号：%2\n规格记录：%3 条\n提取来源：%4\n\n商品描述\n%5\n\n"
               "价格及活动字段保留在完整详情中，按提取时的原始数据展示。")
        .arg(record.value(QStringLiteral("title")).toString(),
             record.value(QStringLiteral("goods_id")).toString(), QString::number(skuCount),
             record.value(QStringLiteral("source")).toString(),
             description.isString() ? description.toString()
                                    : QStringLiteral("详情未提供文本描述"));
}

QString detailPreview(const QJsonObject& product)
{
    const QByteArray json = QJsonDocument(product).toJson(QJsonDocument::Indented);
    // The limit counts bytes of the indented UTF-8 JSON, not characters.
    if (json.size() <= previewLimit)
        return QString::fromUtf8(json);
    // A character cut by the limit decodes as a replacement character.
    return QString::fromUtf8(json.left(previewLimit)) +
           QStringLiteral("\n…预览已截断，ZIP 导出包含完整详情。");
}

} // namespace desktop
