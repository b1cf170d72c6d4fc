"""Test stand-in of the desktop application's corvane.endpoint_selection."""


def identity(device):
    """The endpoint id of a device, or None when it has none."""
    endpoint = device.get("id")
    return str(endpoint) if endpoint else None
