"""The companion module; importing ``velder.utils.watchpost.watchpost`` loads libquillet."""
