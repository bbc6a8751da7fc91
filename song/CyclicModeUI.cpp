// The cyclic mode window.
