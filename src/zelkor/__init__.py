"""zelkor: the Python client SDK of the zelkor MLOps platform.

Importing the package imports nothing else; import the submodules you use
(``zelkor.settings``, ``zelkor.users.callgate``, ``zelkor.workspaces.methods``,
``zelkor.inference_services.dialectory``, ...).
"""
