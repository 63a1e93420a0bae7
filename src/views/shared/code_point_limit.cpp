/*
 * Shortens over-long text in place while validating it, so the field carries on with the cut text
 * instead of refusing the input.
 */
#include "code_point_limit.h"

#include "text_limits.h"

void CodePointLimit::setMaximum(int maximum)
{
    if (maximum == m_maximum)
        return;
    m_maximum = maximum;
    Q_EMIT maximumChanged();
    // QValidator's own signal, telling the field that its text has to be judged again under the
    // new maximum.
    Q_EMIT changed();
}

QValidator::State CodePointLimit::validate(QString& input, int& pos) const
{
    int over = Limits::length(input) - m_maximum;
    if (over <= 0)
        return Acceptable;
    qsizetype end = qBound(qsizetype(0), qsizetype(pos), input.size());
    if (end > 0 && end < input.size() && input.at(end - 1).isHighSurrogate() && input.at(end).isLowSurrogate())
        ++end;
    qsizetype start = end;
    // Maximum 5, "abXYcde", cursor at 4: two over, so start walks from 4 to 2 and "XY" goes.
    while (over > 0 && start > 0) {
        --start;
        if (start > 0 && input.at(start).isLowSurrogate() && input.at(start - 1).isHighSurrogate())
            --start;
        --over;
    }
    input.remove(start, end - start);
    pos = int(start);
    if (over > 0) {
        input = Limits::cut(input, m_maximum);
        pos = int(qMin(qsizetype(pos), input.size()));
    }
    return Acceptable;
}
