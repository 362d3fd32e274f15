"""The comparison report: campaign folders (one per algorithm) or results
files into one self-contained HTML page, the figures as PNG files beside it,
and their numbers as CSV.

    python3 -m veskari_campaign report CAMPAIGN_DIR [CAMPAIGN_DIR ...] --out REPORT_DIR

tools/report.py is the same report for results files.
"""
from .build import ReportError, build_report  # noqa: F401

__all__ = ["ReportError", "build_report"]
