// A window's title, shown while its view has nothing else yet.
export function WindowTitle({ title }: { title: string }) {
  return (
    <main class="window-title">
      <h1>{title}</h1>
    </main>
  );
}
