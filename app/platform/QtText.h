#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocale>
#include <QString>

#include "platform/TerminalText.h"

#include <optional>
#include <string>

// Text forms of Qt values for log lines (platform/Log.h takes std::string) and for terminals.
namespace ondabar {

// `s` made printable on a terminal (see platform/TerminalText.h).
inline QString printable(const QString& s) {
    return QString::fromStdString(printableOnTerminal(s.toStdString()));
}

inline std::string text(const QString& s) {
    return s.toStdString();
}

inline std::string text(const std::optional<QString>& s) {
    return s ? s->toStdString() : std::string("(null)");
}

// Compact JSON for objects and arrays, the plain text of scalars, "(null)" for absent values.
inline std::string text(const std::optional<QJsonValue>& value) {
    if (!value || value->isNull() || value->isUndefined()) {
        return "(null)";
    }
    if (value->isObject()) {
        return QJsonDocument(value->toObject()).toJson(QJsonDocument::Compact).toStdString();
    }
    if (value->isArray()) {
        return QJsonDocument(value->toArray()).toJson(QJsonDocument::Compact).toStdString();
    }
    if (value->isString()) {
        return value->toString().toStdString();
    }
    if (value->isBool()) {
        return value->toBool() ? "true" : "false";
    }
    return QString::number(value->toDouble(), 'g', QLocale::FloatingPointShortest).toStdString();
}

} // namespace ondabar
