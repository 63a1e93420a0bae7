#pragma once
// A text field's length limit counted in code points, as the server counts (a field's own
// maximumLength counts UTF-16 units: an emoji would count twice). Used as the field's validator:
// `validator: CodePointLimit { maximum: Limits.nameChars }`. Like maximumLength, what was just
// typed or pasted is cut to what still fits, and a surrogate pair is never split.

#include <QValidator>
#include <QtQml/qqmlregistration.h>

class CodePointLimit : public QValidator {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int maximum READ maximum WRITE setMaximum NOTIFY maximumChanged)

public:
    using QValidator::QValidator;

    int maximum() const { return m_maximum; }
    void setMaximum(int maximum);

    // Always Acceptable: a text over the limit loses the code points before the cursor (the ones
    // just entered), then, should that not be enough, its end.
    State validate(QString& input, int& pos) const override;

Q_SIGNALS:
    void maximumChanged();

private:
    int m_maximum = 0;
};
