// Writes small sample images that carry metadata, for trying the tool out.
int main() { return 0; }
