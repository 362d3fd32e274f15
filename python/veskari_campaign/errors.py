"""The campaign's own failure: a one-line message for the user."""


class CampaignError(Exception):
    """Bad input or a refused campaign. The message is one line that names
    the problem; nothing has been started or lost when it is raised before
    the campaign begins."""
