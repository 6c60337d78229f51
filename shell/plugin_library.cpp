// The plug-in library itself holds no code of its own: it is the logic
// library linked whole, with only the entry function exported.
