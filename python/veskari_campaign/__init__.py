"""Campaigns: many benchmark descriptions run in parallel on Dask workers,
each finished one written to disk as it finishes, resumable.

    python3 -m veskari_campaign run --algorithm FILE.py:CLASS --descriptions FILE.json --out DIR

From Python:

    from veskari_campaign import run_campaign
    if __name__ == "__main__":          # workers import this file to find the class
        result = run_campaign("my_algorithm.py:MyAlgorithm", "descriptions.json", "campaign")
        raise SystemExit(result.exit_status)

See README "Campaigns" for the outputs, resuming and clusters.
"""
__version__ = "0.1.0"

from .errors import CampaignError  # noqa: E402
from .descriptions import load_descriptions, parse_descriptions  # noqa: E402


def run_campaign(*args, **kwargs):
    # Imported here: the runner processes import this package too, and they
    # never need Dask.
    from .driver import run_campaign as run
    return run(*args, **kwargs)


run_campaign.__doc__ = """Runs a campaign; see veskari_campaign.driver.run_campaign."""

__all__ = ["CampaignError", "load_descriptions", "parse_descriptions", "run_campaign"]
