"""The comparison report: campaign folders (one per algorithm) or results
files into one self-contained HTML page, the figures as PNG files beside it,
and their numbers as CSV.

    python3 -m veskari_campaign report CAMPAIGN_DIR [CAMPAIGN_DIR ...] --out REPORT_DIR

tools/report.py is the same report for results files. The report needs
numpy, pandas, scipy, matplotlib and jinja2; they are imported when it is
built, so that the rest of the package (`run`) goes without them.
"""

__all__ = ["ReportError", "build_report"]


def __getattr__(name):
    if name in __all__:
        from . import build
        return getattr(build, name)
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
