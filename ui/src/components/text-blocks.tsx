import { Component } from 'preact';
import { Cursor } from './common';

// A sealed block never changes, so it is drawn once.
class SealedBlock extends Component<{ text: string }> {
  shouldComponentUpdate(next: { text: string }): boolean {
    return next.text !== this.props.text;
  }
  render() {
    return (
      <div class="text-block">
        <bdi dir="auto">{this.props.text}</bdi>
      </div>
    );
  }
}

// The model's text is isolated from the cursor after it. A text drawn as its blocks, each beginning a line; only the last one is drawn again as the
// text grows. The cursor follows the last block's text.
export function TextBlocksView({ blocks, cursor }: { blocks: readonly string[]; cursor: boolean }) {
  const last = blocks.length - 1;
  return (
    <>
      {blocks.map((text, i) =>
        i < last ? (
          <SealedBlock key={i} text={text} />
        ) : (
          <div class="text-block" key={i}>
            <bdi dir="auto">{text}</bdi>
            {cursor && <Cursor />}
          </div>
        ),
      )}
    </>
  );
}
