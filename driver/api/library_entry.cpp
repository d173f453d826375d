// library entry
